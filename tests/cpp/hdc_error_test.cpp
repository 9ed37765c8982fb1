/*
 * Builds an error of several kinds through the factory functions and compares the complete message
 * text, so a change of wording or prefix shows up here. The system error takes its expected text
 * from a shared header, because it differs between platforms.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "refused.hpp"
#include "client/hdc_error.hpp"

namespace vessik {
namespace {

TEST(HdcErrorMessage, EveryKindRendersItsText) {
    // The eighth byte is 88, an 'X' where the expected text has 'C' (67). The message lists the
    // twelve bytes as decimal numbers, including the trailing zeros.
    std::array<std::uint8_t, 12> bad_banner{79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0};
    const std::pair<HdcError, std::string> cases[] = {
        {HdcError::io_os(testing::REFUSED_CODE), testing::REFUSED},
        {HdcError::io("early eof"), "I/O error: early eof"},
        {HdcError::protocol("Received zero-length packet"), "Protocol error: Received zero-length packet"},
        {HdcError::not_connected(), "Not connected to HDC server"},
        {HdcError::invalid_banner(bad_banner),
         "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]"},
        {HdcError::invalid_banner({}), "Invalid banner: expected 'OHOS HDC', got [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]"},
        {HdcError::buffer("Data size 523265 exceeds maximum packet size 523264"),
         "Buffer error: Data size 523265 exceeds maximum packet size 523264"},
        {HdcError::timeout(), "Operation timed out"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace vessik
