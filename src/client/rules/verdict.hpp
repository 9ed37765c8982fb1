// Verdicts: what the server reported of a command, as the managed face
// (vessik) reads a reply. Only the server's own words count: the texts the
// call itself sent (package paths, bundle names, local and remote paths),
// which a reply may echo, are blotted out before any marker is looked for,
// so a caller's path holding "fail" is never read as a failure.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vessik {

enum class Verdict {
    Done,            // the command did what it was asked
    Failed,          // the server reported a failure; the reply says which
    DeviceNotFound,  // the server has no such device (or none at all)
};

// The texts a call sent that its replies may echo.
using CallerTexts = std::span<const std::string_view>;

// `reply` with every occurrence of each (non-empty) caller text overwritten,
// byte for byte, by a byte no marker holds; same length as `reply`.
// Occurrences may overlap. An occurrence that begins or ends between two
// ASCII letters or digits splits a word of the server's and is kept: a short
// text ("a", "ail") must not blot out the "[Fail]" or "failed" around it.
std::string masked_reply(std::string_view reply, CallerTexts texts);

// Whether the masked reply holds any of `markers` (case-sensitive substrings).
bool reports_marker(std::string_view reply, std::span<const std::string_view> markers, CallerTexts texts);

// The server's own report of a missing device: a reply that begins with
// "[Fail]" followed by "Device not found" or "No device".
bool reports_missing_device(std::string_view reply) noexcept;

// install and uninstall: "Fail" or "fail" in the masked reply is a failure.
Verdict install_verdict(std::string_view reply, CallerTexts texts);
// file send and file recv: "[Fail]" or "fail" in the masked reply is a failure.
Verdict transfer_verdict(std::string_view reply, CallerTexts texts);
// fport, rport and fport rm: a reply that begins with "[Fail]" is a failure.
Verdict forward_verdict(std::string_view reply) noexcept;
// shell, hilog and every other text: only a missing device is reported.
Verdict output_verdict(std::string_view reply) noexcept;

}  // namespace vessik
