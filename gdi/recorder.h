// The recorder context: draws nothing, logs one line per call (format in
// qvxgdi.h) and names objects in the order it first sees them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "gdi_objects.h"
#include "sink.h"

namespace qvxgdi {

// One log line under construction: the function name, then arguments.
class LogLine {
public:
    explicit LogLine(std::string_view function) : line_(function) {}

    LogLine &integer(int64_t value);
    LogLine &color(COLORREF color);
    LogLine &word(std::string_view word);
    // Quoted, C-escaped, cut to length, then the length; "bad" when the
    // bytes are not read.
    LogLine &text(const char *text, int32_t length);
    // Quoted and C-escaped, no length; "bad" for nullptr.
    LogLine &quoted(const char *text, size_t length);
    LogLine &points(const POINT *points, int32_t count);
    LogLine &logbrush(const LOGBRUSH *brush);
    LogLine &rect(const RECT *rect);
    LogLine &result(std::string_view value);

    std::string take() { return std::move(line_) + '\n'; }

private:
    std::string line_;
};

class Recorder final : public Sink {
public:
    Recorder *recorder() override { return this; }

    // Gives the context's own initial objects their fixed names.
    void name_initial(const Object &pen, const Object &brush, const Object &font);
    // The name of an object on this recorder, numbering it on first sight;
    // "bad" for nullptr.
    std::string name(const Object *object);

    void append(LogLine &line) { log_ += line.take(); }
    const char *snapshot()
    {
        snapshot_ = log_;
        return snapshot_.c_str();
    }

private:
    std::string log_;
    std::string snapshot_;
    std::unordered_map<uintptr_t, std::string> names_;
    int64_t next_ = 1;
};

}  // namespace qvxgdi
