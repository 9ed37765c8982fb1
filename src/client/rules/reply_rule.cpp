#include "client/rules/reply_rule.hpp"

#include "client/overloaded.hpp"
#include "client/panic.hpp"

namespace vessik {

Fail ReplyRule::fail_on(ReplyEvent event) {
    return std::visit(Overloaded{
                          [](BadText& bad) { return Fail{std::move(bad.error), Ending::CutShort}; },
                          [](BadHeader& bad) { return Fail{std::move(bad.error), Ending::CutShort}; },
                          [](ReadFailed& failed) { return Fail{std::move(failed.error), Ending::InStep}; },
                          [](LimitExpired&) { return Fail{HdcError::timeout(), Ending::CutShort}; },
                          [](Reply&) -> Fail { panic("a reply is not a failed read"); },
                      },
                      event);
}

}  // namespace vessik
