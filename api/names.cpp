// The name lists of the enumerations: one table per list, here or with the
// rows that own them (windows, measurements), reached by list number.
#include <iterator>
#include <string>

#include "internal.h"
#include "qvx.h"

namespace qvx::api {
namespace {

// Turns enumeration values into names and names back into values, for every list known by a list
// number. Each list is a constant array whose row index equals the enumeration value, and one
// table of lists ties a list number to its array. Going from value to name is a plain index; going
// from name to value walks the rows and gathers the known names for the error text. Window and
// measurement names are passed on to the functions that own those tables before the table of lists
// is consulted.
struct NameRow {
    const char *name;
    std::int32_t value;
};

constexpr NameRow kCouplings[] = {{"ac", QVX_COUPLING_AC}, {"dc", QVX_COUPLING_DC}, {"gnd", QVX_COUPLING_GND}};
constexpr NameRow kTriggerSources[] = {{"ch1", QVX_TRIGGER_CH1}, {"ch2", QVX_TRIGGER_CH2}};
constexpr NameRow kSlopes[] = {{"rising", QVX_SLOPE_RISING}, {"falling", QVX_SLOPE_FALLING}};
constexpr NameRow kSweeps[] = {{"auto", QVX_SWEEP_AUTO}, {"normal", QVX_SWEEP_NORMAL}, {"single", QVX_SWEEP_SINGLE}};
constexpr NameRow kBackends[] = {{"none", QVX_BACKEND_NONE}, {"usb", QVX_BACKEND_USB}, {"socket", QVX_BACKEND_SOCKET}};
// A new status needs its row at the position of its value, because the lookup by value indexes
// this array and never reads the value column.
constexpr NameRow kStatuses[] = {
    {"ok", QVX_OK},
    {"no_device", QVX_E_NO_DEVICE},
    {"access", QVX_E_ACCESS},
    {"timeout", QVX_E_TIMEOUT},
    {"io", QVX_E_IO},
    {"arg", QVX_E_ARG},
    {"gone", QVX_E_GONE},
    {"busy", QVX_E_BUSY},
    {"no_memory", QVX_E_NO_MEMORY},
    {"no_period", QVX_E_NO_PERIOD},
    {"no_edge", QVX_E_NO_EDGE},
    {"clipped", QVX_E_CLIPPED},
    {"internal", QVX_E_INTERNAL},
    {"unresolved", QVX_E_UNRESOLVED},
};
constexpr NameRow kAcquireTypes[] = {
    {"normal", QVX_ACQUIRE_NORMAL}, {"average", QVX_ACQUIRE_AVERAGE}, {"envelope", QVX_ACQUIRE_ENVELOPE}};
constexpr NameRow kMeasWindows[] = {{"screen", QVX_MEAS_WINDOW_SCREEN}, {"record", QVX_MEAS_WINDOW_RECORD}};
constexpr NameRow kMathOps[] = {
    {"add", QVX_MATH_ADD}, {"subtract", QVX_MATH_SUBTRACT}, {"multiply", QVX_MATH_MULTIPLY}};
constexpr NameRow kSources[] = {{"ch1", QVX_SOURCE_CH1}, {"ch2", QVX_SOURCE_CH2}, {"math", QVX_SOURCE_MATH}};

// Rows in value order, so a value is its row's index.
template <std::size_t N>
constexpr bool in_value_order(const NameRow (&rows)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].value != std::int32_t(i))
            return false;
    return true;
}
static_assert(in_value_order(kCouplings) && in_value_order(kTriggerSources) && in_value_order(kSlopes) &&
              in_value_order(kSweeps) && in_value_order(kBackends) && in_value_order(kStatuses) &&
              in_value_order(kAcquireTypes) && in_value_order(kMeasWindows) && in_value_order(kMathOps) &&
              in_value_order(kSources));

struct ListRow {
    const char *name;
    const NameRow *rows;  // nullptr: the list's names come from their own table
    std::size_t count;
};

// N comes from the array's own type, so the stored count follows the array when rows are added or
// removed.
template <std::size_t N>
constexpr ListRow list(const char *name, const NameRow (&rows)[N])
{
    return {name, rows, N};
}

// The position here is the list number, so rows must stand in qvx_name_list order. The assertion
// after the table compares only the number of rows, so it does not notice two that are swapped.
constexpr ListRow kLists[] = {
    list("coupling", kCouplings),
    list("trigger_source", kTriggerSources),
    list("slope", kSlopes),
    list("sweep", kSweeps),
    list("backend", kBackends),
    {"window", nullptr, 0},
    {"measurement", nullptr, 0},
    list("status", kStatuses),
    list("acquire_type", kAcquireTypes),
    list("meas_window", kMeasWindows),
    list("math_op", kMathOps),
    list("source", kSources),
};
static_assert(std::size(kLists) == QVX_NAME_LISTS, "one row per qvx_name_list");

const ListRow *list_row(std::int32_t list) { return list >= 0 && list < QVX_NAME_LISTS ? &kLists[list] : nullptr; }

}  // namespace
}  // namespace qvx::api

using namespace qvx::api;

extern "C" {

// Returns nullptr for an unknown list or value and sets no error detail for the lists kept here.
// The result points to a string literal, so the caller must not free it.
QVX_PUBLIC const char *qvx_name(int32_t list, int32_t value)
{
    switch (list) {
    case QVX_NAMES_WINDOW: return qvx_window_name(value);
    case QVX_NAMES_MEASUREMENT: return qvx_measurement_name(value);
    default: break;
    }
    const ListRow *row = list_row(list);
    // The sign test comes first: cast to std::size_t, -1 would become a huge index. For slopes the
    // count is 2, so 1 gives "falling" and 2 gives nullptr.
    if (!row || value < 0 || std::size_t(value) >= row->count)
        return nullptr;
    return row->rows[value].name;
}

// On failure *value is left untouched. An unknown list is reported before a NULL argument, since
// the row is looked up first.
QVX_PUBLIC qvx_status qvx_value_of(int32_t list, const char *name, int32_t *value)
{
    switch (list) {
    case QVX_NAMES_WINDOW: return qvx_window_from_name(name, value);
    case QVX_NAMES_MEASUREMENT: return qvx_measurement_from_name(name, value);
    default: break;
    }
    return guarded([&] {
        const ListRow *row = list_row(list);
        if (!row)
            return fail(QVX_E_ARG, "unknown name list " + std::to_string(list));
        if (!name || !value)
            return fail(QVX_E_ARG, "NULL argument");
        // Filled only as rows fail to match, so it is complete exactly when the error needs it:
        // "up" in the slope list ends as: unknown slope "up" (rising, falling).
        std::string known;
        for (std::size_t i = 0; i < row->count; ++i) {
            if (same_name(name, row->rows[i].name)) {
                *value = row->rows[i].value;
                return ok();
            }
            known += std::string(known.empty() ? "" : ", ") + row->rows[i].name;
        }
        return fail(QVX_E_ARG, "unknown " + std::string(row->name) + " \"" + name + "\" (" + known + ")");
    });
}

QVX_PUBLIC const char *qvx_name_list_name(int32_t list)
{
    const ListRow *row = list_row(list);
    return row ? row->name : nullptr;
}

}  // extern "C"
