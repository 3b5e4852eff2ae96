/*
 * Keeps the tables that turn handles into objects and contexts, both numbered from one counter, so
 * a handle value belongs to one table at most. Objects are shared, so erasing a handle leaves
 * other holders' references valid; a context has a single owner, the table, until take_context
 * hands it out. These methods do not lock; callers obtain the mutex through lock().
 */
#include "registry.h"

namespace qvxgdi {

Registry &Registry::instance()
{
    static Registry registry;
    return registry;
}

HGDIOBJ Registry::add(std::shared_ptr<Object> object)
{
    object->handle = next_handle_++;
    // Copied first because the next statement moves the pointer away.
    const uintptr_t handle = object->handle;
    objects_.emplace(handle, std::move(object));
    return to_handle(handle);
}

ObjectRef Registry::find(const void *handle) const
{
    auto found = objects_.find(from_handle(handle));
    return found == objects_.end() ? nullptr : found->second;
}

ObjectRef Registry::stock(int32_t which)
{
    // The sign is tested before the cast to size_t; an index without a stock name has no object.
    if (which < 0 || size_t(which) >= stock_.size() || !stock_name(which))
        return nullptr;
    ObjectRef &slot = stock_[size_t(which)];
    if (!slot) {
        auto object = make_stock(which);
        if (!object)
            return nullptr;
        // Passes a copy, so the table and the slot share one object, which has its handle before
        // it is cached.
        add(object);
        slot = std::move(object);
    }
    return slot;
}

Context *Registry::add_context(std::unique_ptr<Sink> sink)
{
    if (!sink)
        return nullptr;
    // GDI's defaults: black one-pixel pen, white brush, the system font.
    auto pen = make_pen(PS_SOLID, 1, RGB(0, 0, 0));
    auto brush = make_brush(BS_SOLID, RGB(255, 255, 255), 0);
    // Resolved once and shared by later contexts; an empty result is tried again next time.
    if (!default_font_)
        default_font_ = Font::resolve(FontRequest{0, FW_NORMAL, false, "sans-serif"});
    auto font = std::make_shared<Object>(Kind::font);
    font->font.font = default_font_;  // may be empty on a machine without fonts: text then fails
    for (auto *o : {pen.get(), brush.get(), font.get()})
        o->origin = Origin::initial;
    add(pen);
    add(brush);
    add(font);
    // Must follow the add calls, which assign the handles used as name keys, and precede the move
    // of sink.
    if (Recorder *r = sink->recorder())
        r->name_initial(*pen, *brush, *font);
    const uintptr_t handle = next_handle_++;
    auto context = std::make_unique<Context>(handle, std::move(sink), pen, brush, font);
    Context *raw = context.get();
    contexts_.emplace(handle, std::move(context));
    return raw;
}

Context *Registry::find_context(HDC dc) const
{
    auto found = contexts_.find(from_handle(dc));
    return found == contexts_.end() ? nullptr : found->second.get();
}

std::unique_ptr<Context> Registry::take_context(HDC dc)
{
    auto found = contexts_.find(from_handle(dc));
    if (found == contexts_.end())
        return nullptr;
    // Moved out before the erase, which would otherwise destroy the context.
    std::unique_ptr<Context> context = std::move(found->second);
    contexts_.erase(found);
    // The initial objects belong to the context; they stay alive only while
    // some other context still holds them.
    for (Kind kind : {Kind::pen, Kind::brush, Kind::font})
        remove(context->initial(kind)->handle);
    return context;
}

}  // namespace qvxgdi
