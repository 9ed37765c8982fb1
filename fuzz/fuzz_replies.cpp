// Reply rules of "list targets" and "wait" on valid UTF-8 text: the input is
// decoded leniently first, as the strict decoder only ever hands valid text on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/rules/target_commands.hpp"
#include "reference.hpp"

using fuzzref::hex;

namespace {

const fuzzref::Utf8& utf8() { return fuzzref::Utf8::get(); }

// Judges whole characters, not bytes, so a multi-byte space such as U+3000 counts at either end.
// Empty text has no ends and gives false.
bool starts_or_ends_with_white_space(std::string_view s) {
    const auto units = utf8().units(s);
    if (units.empty()) return false;
    return fuzzref::is_white_space(units.front().cp) || fuzzref::is_white_space(units.back().cp);
}

// Empty text passes, which the checks below need when the trim cut nothing from one side.
bool only_white_space(std::string_view s) {
    for (const auto& u : utf8().units(s))
        if (!fuzzref::is_white_space(u.cp)) return false;
    return true;
}

// Moves a unit index and a byte offset together from each end, since a white-space character may
// take several bytes. For U+3000, "a" and a space (5 bytes) begin becomes 3 and end 4, which
// leaves "a". In text of white space alone the first loop uses up every unit, begin reaches
// s.size(), and the result is empty.
std::string_view reference_trim(std::string_view s) {
    const auto units = utf8().units(s);
    std::size_t first = 0, begin = 0;
    while (first < units.size() && fuzzref::is_white_space(units[first].cp)) begin += units[first++].length;
    std::size_t last = units.size(), end = s.size();
    while (last > first && fuzzref::is_white_space(units[last - 1].cp)) end -= units[--last].length;
    return s.substr(begin, end - begin);
}

std::vector<std::string> reference_target_list(std::string_view reply) {
    std::vector<std::string> ids;
    std::string line;
    // Only a line that an LF ended loses a CR here; the trim would take that CR too, as it counts
    // as white space. Lines left empty by the trim give no id.
    auto finish = [&](bool before_lf) {
        std::string_view l(line);
        if (before_lf && !l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (const auto id = reference_trim(l); !id.empty()) ids.emplace_back(id);
        line.clear();
    };
    for (char c : reply) {
        if (c == '\n')
            finish(true);
        else
            line += c;
    }
    // The last line has no LF to close it. After a trailing LF the line is already empty, so this
    // call adds nothing.
    finish(false);
    return ids;
}

// The ids of a reply, in order, as the client hands them to its sink.
std::vector<std::string> target_ids(std::string_view reply) {
    // Copies each id as it arrives, so the list does not depend on how long the views passed to
    // add() stay valid.
    struct Ids final : vessik::TargetSink {
        std::vector<std::string> ids;
        void add(std::string_view id) override { ids.emplace_back(id); }
    } list;
    vessik::parse_target_list(reply, list);
    // A member of a local is not moved by a plain return, so without std::move the vector would be
    // copied.
    return std::move(list.ids);
}

// Takes what lies between the first "is " and the next one, or the end of the reply: "a is b is c"
// gives "b". The search goes by bytes, not words, so "this is x" matches inside "this" first and
// gives an empty string.
std::string reference_waited_device(std::string_view reply) {
    const std::size_t first = reply.find("is ");
    if (first == std::string_view::npos) return std::string(reference_trim(reply));
    std::string_view after = reply.substr(first + 3);
    if (const std::size_t next = after.find("is "); next != std::string_view::npos) after = after.substr(0, next);
    return std::string(reference_trim(after));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // Out of contract, but it must still stay inside the buffer.
    const std::string_view raw_trimmed = vessik::trim_white_space(raw);
    // Only the bounds are checked, because raw may be broken UTF-8, for which the reference trim
    // is no measure. An empty result may point anywhere, so it is let through before the pointers
    // are compared.
    FUZZ_CHECK(raw_trimmed.empty() || (raw_trimmed.data() >= raw.data() &&
                                       raw_trimmed.data() + raw_trimmed.size() <= raw.data() + raw.size()),
               hex(raw));

    const std::string text = utf8().lenient(raw);
    const std::string_view t(text);

    const std::string_view trimmed = vessik::trim_white_space(t);
    FUZZ_CHECK(trimmed == reference_trim(t), hex(t) + "\ntrimmed " + hex(trimmed));
    if (!trimmed.empty()) {
        // Must come before the subtraction below: the offset means something only if trimmed is a
        // view into t and not into other storage.
        FUZZ_CHECK(trimmed.data() >= t.data() && trimmed.data() + trimmed.size() <= t.data() + t.size(), hex(t));
        const std::size_t at = static_cast<std::size_t>(trimmed.data() - t.data());
        // These three checks judge the trim without reference_trim: the parts cut off hold nothing
        // but white space, and the part kept has none at its ends.
        FUZZ_CHECK(only_white_space(t.substr(0, at)), hex(t));
        FUZZ_CHECK(only_white_space(t.substr(at + trimmed.size())), hex(t));
        FUZZ_CHECK(!starts_or_ends_with_white_space(trimmed), hex(t));
    } else {
        FUZZ_CHECK(only_white_space(t), hex(t));
    }

    const auto ids = target_ids(t);
    // Each search starts where the previous id ended, so the ids must appear in reply order
    // without overlap, and an id listed twice must occur twice in the text.
    std::size_t from = 0;
    for (const std::string& id : ids) {
        FUZZ_CHECK(!id.empty(), hex(t));
        FUZZ_CHECK(id.find('\n') == std::string::npos, hex(t) + "\nid " + hex(id));
        FUZZ_CHECK(!starts_or_ends_with_white_space(id), hex(t) + "\nid " + hex(id));
        const std::size_t at = t.find(id, from);
        FUZZ_CHECK(at != std::string_view::npos, hex(t) + "\nid out of order " + hex(id));
        from = at + id.size();
    }
    // The checks above would still pass if ids were missing from the list; only this comparison
    // catches that.
    FUZZ_CHECK(ids == reference_target_list(t), hex(t));

    const std::string device = vessik::parse_waited_device(t);
    // The device must be one unbroken piece of the reply. An empty device is found at 0 and
    // passes.
    FUZZ_CHECK(t.find(device) != std::string_view::npos, hex(t) + "\ndevice " + hex(device));
    FUZZ_CHECK(!starts_or_ends_with_white_space(device), hex(t) + "\ndevice " + hex(device));
    FUZZ_CHECK(device == reference_waited_device(t), hex(t) + "\ndevice " + hex(device));
    if (t.find("is ") == std::string_view::npos) FUZZ_CHECK(device == trimmed, hex(t));
    return 0;
}
