// Strict and lenient UTF-8 decoding against the reference model, plus the
// reply decoding that strips a command code before the strict check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/rules/reply_text.hpp"
#include "client/rules/utf8.hpp"
#include "reference.hpp"

using fuzzref::hex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& ref = fuzzref::Utf8::get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Starts as false, so for plain ASCII input, the empty one included, the check further down
    // passes only if the call has set it.
    bool ascii = false;
    const auto failure = vessik::find_invalid_utf8(bytes, &ascii);
    const auto expected = ref.first_failure(bytes);
    FUZZ_CHECK(failure.has_value() == expected.has_value(), hex(bytes));
    if (failure) {
        FUZZ_CHECK(
            failure->valid_up_to == expected->index,
            hex(bytes) + "\nindex " + std::to_string(failure->valid_up_to) + " != " + std::to_string(expected->index));
        // The reference length is absent when the input ends inside a sequence: E2 82 alone fails
        // at index 0 with no length, while E2 82 41 fails there with length 2.
        FUZZ_CHECK(failure->error_len == expected->length, hex(bytes));
    }
    bool all_ascii = true;
    for (unsigned char b : bytes) all_ascii = all_ascii && b < 0x80;
    FUZZ_CHECK(ascii == all_ascii, hex(bytes));
    // Leaving out the ASCII flag must not change the verdict.
    FUZZ_CHECK(vessik::find_invalid_utf8(bytes).has_value() == failure.has_value(), hex(bytes));

    // Appending keeps what is there and decodes like Python's errors="replace".
    const std::string lenient_expected = ref.lenient(bytes);
    std::string out = "pre";
    vessik::append_lenient_utf8(out, bytes);
    FUZZ_CHECK(out == "pre" + lenient_expected,
               hex(bytes) + "\ngot      " + hex(out) + "\nexpected " + hex(lenient_expected));
    // Whatever the input was, the output must be valid by both judges, as every broken piece has
    // become U+FFFD.
    FUZZ_CHECK(!ref.first_failure(out), hex(out));
    FUZZ_CHECK(!vessik::find_invalid_utf8(out), hex(out));
    // Valid input must come through unchanged; 3 skips the "pre".
    if (!failure) FUZZ_CHECK(out.substr(3) == bytes, hex(bytes));

    // Two appends decode each part on its own; a sequence split between them
    // is two broken halves, not one character.
    if (size > 0) {
        // The modulus is size + 1, so the cut may fall at either end and leave one part empty. For
        // E2 82 AC the first byte is 226, and 226 % 4 = 2 splits off AC: each half becomes one
        // U+FFFD, 6 bytes in all.
        const std::size_t cut = data[0] % (size + 1);
        std::string halves;
        vessik::append_lenient_utf8(halves, bytes.substr(0, cut));
        vessik::append_lenient_utf8(halves, bytes.substr(cut));
        FUZZ_CHECK(halves == ref.lenient(bytes.substr(0, cut)) + ref.lenient(bytes.substr(cut)), hex(bytes));
    }

    auto reply = vessik::decode_reply(bytes);
    // A failure's index counts from the text after the code, not from the payload's start: 00 00
    // FF has code 0 and fails at index 0.
    const std::string_view text = fuzzref::strip_command_code(bytes);
    if (const auto text_failure = ref.first_failure(text)) {
        FUZZ_CHECK(!reply, hex(bytes));
        FUZZ_CHECK(reply.error().kind() == vessik::HdcError::Kind::Utf8, hex(bytes));
        FUZZ_CHECK(reply.error().message() == fuzzref::Utf8::failure_message(*text_failure),
                   hex(bytes) + "\n" + reply.error().message());
        // Read only after the kind check above. The error must carry the whole text without its
        // code, not just the broken sequence.
        const auto* detail = reply.error().get<vessik::HdcError::Utf8>();
        FUZZ_CHECK(std::string(detail->bytes.begin(), detail->bytes.end()) == text, hex(bytes));
    } else {
        FUZZ_CHECK(reply && reply.value().text == text, hex(bytes));
    }
    return 0;
}
