// The scan's pure rules: matching, TXT value texts, elapsed-time texts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/mdns/browser.hpp"
#include "utils/mdns/querier/scan.hpp"

namespace m = ze_zidev_ivo::utils::mdns;
using namespace std::chrono_literals;

TEST(ScanRules, MatchingTxtTextsAndElapsed) {
    auto service = [](std::vector<std::string> strings) {
        m::ResolvedService s;
        s.txt = m::txt_properties(m::Txt{std::move(strings)});
        return s;
    };
    const std::optional<std::string> none;
    struct Case {
        std::vector<std::string> txt;
        std::optional<std::string> with_sn;
        bool matches;
    };
    const Case cases[] = {
        {{"sn=B"}, none, true},
        {{"sn=A"}, "A", true},
        {{"sn=B"}, "A", false},
        {{"sn=a"}, "A", false},           // values are exact
        {{"SN=A"}, "A", true},            // keys ignore case
        {{"Sn=X", "sn=A"}, "A", false},   // the first matching key counts
        {{"model=Z"}, "A", true},         // no sn: any serial matches
        {{"sn"}, "", true},               // no value reads as ""
        {{"sn="}, "", true},
        {{"sn=\xff\xfe"}, "", true},      // not UTF-8 reads as ""
        {{"sn=\xff\xfe"}, "\xff\xfe", false},
        {{"sn"}, "A", false},
        {{"=A", "sn=A"}, "A", true},      // an entry without key is skipped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m::service_matches(service(c.txt), c.with_sn), c.matches)
            << (c.txt.empty() ? "" : c.txt[0]) << " / " << c.with_sn.value_or("<none>");
    }
    EXPECT_EQ(m::txt_value_text({"k", std::vector<std::uint8_t>{0xc3, 0xa4}}), "\xc3\xa4");

    const std::pair<std::chrono::nanoseconds, const char*> times[] = {
        {0ns, "0ns"},     {999ns, "999ns"},       {1000ns, "1µs"},      {12250ns, "12.25µs"},
        {2ms, "2ms"},     {1500ms, "1.5s"},       {1s + 1ns, "1.000000001s"}, {-5ns, "0ns"},
        {1234567ns, "1.234567ms"}, {61s, "61s"},
    };
    for (const auto& [d, text] : times) EXPECT_EQ(m::elapsed_text(d), text);
}
