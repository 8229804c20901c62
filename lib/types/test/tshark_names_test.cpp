// Cross-checks our name tables against Wireshark's BACnet dissector.
//
// `tshark -G values` prints every value string of every dissector as lines
// `V\t<field>\t<value>\t<string>`. For each enumeration below, every value we
// name must carry the same name in tshark's field, compared without case and
// without the separators `-`, `_` and space. Where the two are meant to differ,
// or tshark is known to be wrong or behind, the difference is listed in
// kKnownDifferences with its reason; anything else fails.

#include "bacnet/types/enumerations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct KnownDifference {
    std::string_view type;    // our enumeration
    std::uint32_t value;
    std::string_view tshark;  // tshark's string; empty when tshark has none
    std::string_view reason;
};

// An entry excuses a mismatch only while tshark still prints exactly the string listed here, apart
// from case and separators. If tshark moves to a third name, the test fails and shows both the
// listed and the new one. An entry for a value without a name of ours fails as well.
constexpr KnownDifference kKnownDifferences[] = {
    {"PropertyIdentifier", 0, "acked-transition",
     "tshark drops the plural of acked-transitions"},
    {"PropertyIdentifier", 5, "active-vt-session",
     "tshark drops the plural of active-vt-sessions"},
    {"PropertyIdentifier", 24, "daylights-savings-status",
     "tshark misspells daylight-savings-status"},
    {"PropertyIdentifier", 122, "vt-class-supported",
     "tshark drops the plural of vt-classes-supported"},
    {"PropertyIdentifier", 130, "event-time-stamp",
     "tshark drops the plural of event-time-stamps"},
    {"PropertyIdentifier", 133, "enable",
     "our own name LOG_ENABLE for the logging objects' enable"},
    {"PropertyIdentifier", 400, "bacnet-ip-address",
     "tshark prefixes the Network Port's ip-address with bacnet-"},
    {"PropertyIdentifier", 401, "bacnet-ip-default-gateway",
     "tshark prefixes ip-default-gateway with bacnet-"},
    {"PropertyIdentifier", 402, "bacnet-ip-dhcp-enable",
     "tshark prefixes ip-dhcp-enable with bacnet-"},
    {"PropertyIdentifier", 403, "bacnet-ip-dhcp-lease-time",
     "tshark prefixes ip-dhcp-lease-time with bacnet-"},
    {"PropertyIdentifier", 404, "bacnet-ip-dhcp-lease-time-remaining",
     "tshark prefixes ip-dhcp-lease-time-remaining with bacnet-"},
    {"PropertyIdentifier", 405, "bacnet-ip-dhcp-server",
     "tshark prefixes ip-dhcp-server with bacnet-"},
    {"PropertyIdentifier", 406, "bacnet-ip-dns-server",
     "tshark prefixes ip-dns-server with bacnet-"},
    {"PropertyIdentifier", 411, "bacnet-ip-subnet-mask",
     "tshark prefixes ip-subnet-mask with bacnet-"},
    {"PropertyIdentifier", 417, "command",
     "our own name COMMAND_NP for the Network Port's command"},
    {"PropertyIdentifier", 489, "subordinate-relationship",
     "tshark drops the plural of subordinate-relationships"},
    {"PropertyIdentifier", 508, "additional-reference-ports",
     "we give 508 to COLOR_COMMAND; tshark gives it to a BACnet/SC property"},
    {"PropertyIdentifier", 509, "certificate-signing-request-file",
     "we give 509 to DEFAULT_COLOR_TEMPERATURE; tshark gives it to a BACnet/SC property"},
    {"PropertyIdentifier", 510, "command-validation-result",
     "we give 510 to DEFAULT_COLOR; tshark gives it to a BACnet/SC property"},
    {"RejectReason", 10, "", "tshark is behind: it names no reject reason 10"},
};

// Reduces a name to its letters and other characters without case or separators, so "ANALOG_INPUT"
// and "analog-input" both become "analoginput". Only ASCII capitals are folded, independent of the
// locale.
std::string normalised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '-' || c == '_' || c == ' ') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

using ValueStrings = std::map<std::uint64_t, std::string>;

// The std::less<> comparator lets fields be searched with a string_view cut from the line, without
// building a std::string for each line tshark prints.
struct TsharkValues {
    std::map<std::string, ValueStrings, std::less<>> fields;
    std::vector<std::string> unparsed;  // lines of a wanted field we could not read
};

// Reads the value strings of `wanted` from `tshark -G values`.
TsharkValues read_tshark_values(const std::vector<std::string_view>& wanted) {
    TsharkValues result;
    // Each wanted field gets an empty map up front. The loop below uses the keys as its filter,
    // and the test can look up a requested field without checking for a miss.
    for (const auto field : wanted) result.fields.emplace(field, ValueStrings{});

    // The deleter is pclose, not fclose, because the stream comes from popen. It is not called for
    // a null pointer.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("tshark -G values 2>/dev/null", "r"),
                                                      pclose);
    // If the pipe can't be opened, the maps stay empty and the test reports every table as having
    // no value strings.
    if (!pipe) return result;
    // getline allocates this buffer, grows it when a line is longer and reuses it for the next
    // one. The views cut from it are valid only until the next call, so whatever is kept is copied
    // into a std::string.
    char* raw = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    while ((length = getline(&raw, &capacity, pipe.get())) != -1) {
        std::string_view line(raw, static_cast<std::size_t>(length));
        // The last line may end without a newline, so it is removed only when present.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.starts_with("V\t")) continue;
        line.remove_prefix(2);
        const auto tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) continue;
        const auto it = result.fields.find(line.substr(0, tab1));
        if (it == result.fields.end()) continue;
        const auto rest = line.substr(tab1 + 1);
        const auto tab2 = rest.find('\t');
        std::uint64_t value = 0;
        const auto number = rest.substr(0, tab2);
        // Reads plain decimal digits. For "0x10" it would stop at the x with value 0, so the end
        // pointer is compared as well, and such a line counts as unreadable instead of as value 0.
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Without a second tab, number is the whole rest of the line. This must be ruled out
        // before the substr below, where npos + 1 would wrap to 0 and return the number as the
        // name.
        if (tab2 == std::string_view::npos || ec != std::errc{} ||
            end != number.data() + number.size()) {
            result.unparsed.emplace_back(line);
            continue;
        }
        // emplace keeps the first string when tshark prints the same value twice for a field.
        it->second.emplace(value, rest.substr(tab2 + 1));
    }
    // One free is enough for all lines, and it is needed even when getline read nothing, since the
    // buffer may have been allocated by then.
    std::free(raw);
    return result;
}

// One enumeration of ours paired with the tshark field it is compared to. named is in ascending
// order of value.
struct Checked {
    std::string_view type;
    std::string_view field;  // tshark's field carrying the value strings
    std::vector<std::pair<std::uint32_t, std::string_view>> named;
};

// Every named value of E, found through its name lookup over the first 2^16
// values (all of them for the 8- and 16-bit enumerations).
template <class E>
Checked named_values(std::string_view field) {
    Checked checked{E::type_name, field, {}};
    // For an 8-bit enumeration last is 255, for a 16-bit or wider one 65535; names above that are
    // not compared. The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0
    // and never end the loop.
    constexpr std::uint32_t last = std::min<std::uint32_t>(0xFFFF, std::numeric_limits<typename E::underlying_type>::max());
    for (std::uint32_t n = 0; n <= last; ++n) {
        const E e{static_cast<typename E::underlying_type>(n)};
        // An empty name is how the lookup says that a value has none.
        if (const auto name = e.name(); !name.empty()) checked.named.emplace_back(n, name);
    }
    return checked;
}

// Returns the first entry for this type and value, or null when nothing is listed.
const KnownDifference* known_difference(std::string_view type, std::uint32_t value) {
    for (const auto& d : kKnownDifferences) {
        if (d.type == type && d.value == value) return &d;
    }
    return nullptr;
}

TEST(TsharkNames, OurNamesAgreeWithTheDissectorExceptForListedDifferences) {
    // The shell's command -v exits with non-zero when tshark is not on the path; the test is then
    // skipped, not failed.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark not installed: cannot cross-check the name tables";
    }

    const std::vector<Checked> tables = {
        named_values<bacnet::ObjectType>("bacapp.objectType"),
        named_values<bacnet::PropertyIdentifier>("bacapp.property_identifier"),
        named_values<bacnet::ErrorClass>("bacapp.error_class"),
        named_values<bacnet::ErrorCode>("bacapp.error_code"),
        named_values<bacnet::AbortReason>("bacapp.abort_reason"),
        named_values<bacnet::RejectReason>("bacapp.reject_reason"),
        named_values<bacnet::ConfirmedServiceChoice>("bacapp.confirmed_service"),
        named_values<bacnet::UnconfirmedServiceChoice>("bacapp.unconfirmed_service"),
    };
    std::vector<std::string_view> fields;
    for (const auto& t : tables) fields.push_back(t.field);
    const TsharkValues tshark = read_tshark_values(fields);

    std::vector<std::string> problems;
    for (const auto& line : tshark.unparsed) problems.push_back("unreadable tshark line: " + line);
    std::vector<std::string> stale;

    for (const auto& table : tables) {
        // find can't miss here: fields was built from these same tables, and read_tshark_values
        // made an entry for each.
        const auto& strings = tshark.fields.find(table.field)->second;
        // Reported once per table. Going on would add one problem for every name in it and hide
        // the real cause, such as a field that tshark has renamed.
        if (strings.empty()) {
            problems.push_back(
                fmt::format("{}: tshark prints no value strings for {}", table.type, table.field));
            continue;
        }
        for (const auto& [value, ours] : table.named) {
            const auto found = strings.find(value);
            // An empty view stands for a value tshark doesn't name. Otherwise it points into
            // tshark's map, which outlives the loop.
            const std::string_view theirs =
                found == strings.end() ? std::string_view{} : std::string_view{found->second};
            // Looked up before the comparison, because an entry also matters when the names agree:
            // it is then out of date.
            const auto* listed = known_difference(table.type, value);
            if (!theirs.empty() && normalised(theirs) == normalised(ours)) {
                if (listed) stale.push_back(fmt::format("{} {}", table.type, value));
                continue;
            }
            // For RejectReason 10 both sides are empty and so equal, which accepts the missing
            // name. Should tshark name it differently from us, the sides differ and the problem is
            // reported.
            if (listed && normalised(listed->tshark) == normalised(theirs)) continue;
            const auto tshark_says =
                theirs.empty() ? std::string("has no name") : fmt::format("\"{}\"", theirs);
            const auto listed_as =
                listed ? fmt::format(" (listed as \"{}\")", listed->tshark) : std::string();
            problems.push_back(fmt::format("{} {}: ours {}, tshark {}{}", table.type, value, ours,
                                           tshark_says, listed_as));
        }
    }

    // A listed difference must be about a value we name.
    for (const auto& d : kKnownDifferences) {
        // Catches a mistyped type or number in the list, which would otherwise excuse nothing
        // without anyone noticing.
        bool named = false;
        for (const auto& t : tables) {
            if (t.type != d.type) continue;
            for (const auto& [value, name] : t.named) named = named || value == d.value;
        }
        if (!named) {
            problems.push_back(
                fmt::format("listed difference {} {} names nothing of ours", d.type, d.value));
        }
    }

    // Agreement is only printed and does not fail the test, so a tshark that has caught up with
    // our names doesn't break the build.
    if (!stale.empty()) {
        std::string note = "tshark now agrees on these listed differences; they can go:";
        for (const auto& s : stale) note += "\n  " + s;
        std::printf("%s\n", note.c_str());
    }
    std::string report;
    for (const auto& p : problems) report += "\n  " + p;
    // Problems are collected and reported together, so one run shows the full set of differences.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems against tshark:" << report;
}

}  // namespace
