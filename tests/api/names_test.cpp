// The name lists every front end takes its words from: each name leads back
// to its value in any case, lists end in NULL, a name that is none is
// refused with the list's names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qvx.h"

namespace {

std::vector<std::string> names_of(int32_t list)
{
    std::vector<std::string> out;
    for (int32_t v = 0; const char *n = qvx_name(list, v); ++v)
        out.push_back(n);
    return out;
}

TEST(Names, EveryNameLeadsBackToItsValueInAnyCase)
{
    for (int32_t list = 0; list < QVX_NAME_LISTS; ++list) {
        ASSERT_NE(qvx_name_list_name(list), nullptr) << list;
        const auto names = names_of(list);
        EXPECT_GE(names.size(), 2u) << qvx_name_list_name(list);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "duplicate names";
        for (std::size_t v = 0; v < names.size(); ++v) {
            std::string upper = names[v];
            for (char &c : upper)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            for (const std::string &spelling : {names[v], upper}) {
                int32_t value = -1;
                ASSERT_EQ(qvx_value_of(list, spelling.c_str(), &value), QVX_OK) << spelling;
                EXPECT_EQ(value, int32_t(v)) << spelling;
            }
        }
    }
}

// The lists front ends show are the library's own enumerations, by value.
TEST(Names, ListsMatchTheEnumerations)
{
    struct Case {
        int32_t list;
        int32_t value;
        const char *name;
    };
    static const Case kCases[] = {
        {QVX_NAMES_COUPLING, QVX_COUPLING_GND, "gnd"},
        {QVX_NAMES_TRIGGER_SOURCE, QVX_TRIGGER_CH2, "ch2"},
        {QVX_NAMES_SLOPE, QVX_SLOPE_FALLING, "falling"},
        {QVX_NAMES_SWEEP, QVX_SWEEP_SINGLE, "single"},
        {QVX_NAMES_BACKEND, QVX_BACKEND_SOCKET, "socket"},
        {QVX_NAMES_WINDOW, QVX_WINDOW_FLAT_TOP, "flat_top"},
        {QVX_NAMES_MEASUREMENT, QVX_MEAS_DUTY_CYCLE, "duty_cycle"},
        {QVX_NAMES_STATUS, QVX_E_NO_PERIOD, "no_period"},
        {QVX_NAMES_STATUS, QVX_E_INTERNAL, "internal"},
        {QVX_NAMES_ACQUIRE_TYPE, QVX_ACQUIRE_ENVELOPE, "envelope"},
        {QVX_NAMES_MEAS_WINDOW, QVX_MEAS_WINDOW_RECORD, "record"},
        {QVX_NAMES_MATH_OP, QVX_MATH_MULTIPLY, "multiply"},
        {QVX_NAMES_SOURCE, QVX_SOURCE_MATH, "math"},
    };
    for (const Case &c : kCases)
        EXPECT_STREQ(qvx_name(c.list, c.value), c.name) << qvx_name_list_name(c.list);
    // Every status has a name: the list ends right after the last status.
    EXPECT_EQ(names_of(QVX_NAMES_STATUS).size(), std::size_t(QVX_E_UNRESOLVED) + 1);
    // Older spellings stay accepted where the list has them.
    int32_t w = -1;
    EXPECT_EQ(qvx_value_of(QVX_NAMES_WINDOW, "flattop", &w), QVX_OK);
    EXPECT_EQ(w, QVX_WINDOW_FLAT_TOP);
}

TEST(Names, WhatIsNoneIsRefused)
{
    EXPECT_EQ(qvx_name(QVX_NAMES_COUPLING, 3), nullptr);
    EXPECT_EQ(qvx_name(QVX_NAMES_COUPLING, -1), nullptr);
    EXPECT_EQ(qvx_name(QVX_NAME_LISTS, 0), nullptr);
    EXPECT_EQ(qvx_name(-1, 0), nullptr);
    EXPECT_EQ(qvx_name_list_name(QVX_NAME_LISTS), nullptr);
    int32_t v = 7;
    EXPECT_EQ(qvx_value_of(QVX_NAMES_SLOPE, "up", &v), QVX_E_ARG);
    EXPECT_EQ(v, 7);
    EXPECT_STREQ(qvx_last_error_detail(), "unknown slope \"up\" (rising, falling)");
    EXPECT_EQ(qvx_value_of(QVX_NAMES_SLOPE, nullptr, &v), QVX_E_ARG);
    EXPECT_EQ(qvx_value_of(QVX_NAMES_SLOPE, "rising", nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_value_of(QVX_NAME_LISTS, "rising", &v), QVX_E_ARG);
    EXPECT_EQ(qvx_value_of(QVX_NAMES_COUPLING, "", &v), QVX_E_ARG);
}

}  // namespace
