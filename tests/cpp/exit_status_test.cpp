#include "client/rules/exit_status.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vessik::testing {
namespace {

constexpr std::string_view STATUS_KEY = "0123456789abcdef";
const std::string STATUS_TOKEN = "__vessik_status_" + std::string(STATUS_KEY) + "__=";

TEST(StatusTokenKey, SixteenLowercaseHexDigitsNewEachCall) {
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        const std::string key = status_token_key();
        ASSERT_EQ(key.size(), 16u) << key;
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 100u);
}

TEST(StatusCommandLine, TheStatusEchoOnALineOfItsOwnWithTheTokenSplit) {
    EXPECT_EQ(status_command_line("ls -l # note;", STATUS_KEY),
              "(\nls -l # note;\n)\necho __vessik_status_''0123456789abcdef__=$?");
    EXPECT_EQ(status_command_line("", STATUS_KEY), "(\n\n)\necho __vessik_status_''0123456789abcdef__=$?");
}

TEST(ReadExitStatus, OnlyAStatusOfZeroTo255AtTheVeryEnd) {
    struct Row {
        std::string output;
        std::optional<ExitStatus> status;
    };
    const std::string& t = STATUS_TOKEN;
    const std::string echoed = "ls\necho __vessik_status_''" + std::string(STATUS_KEY) + "__=$?\n";
    const Row rows[] = {
        {t + "0\n", ExitStatus{0, 0}},
        {"out\n" + t + "0\n", ExitStatus{4, 0}},
        {"out\n" + t + "255\n", ExitStatus{4, 255}},
        {"out\n" + t + "1", ExitStatus{4, 1}},  // no line end
        {"out\r\n" + t + "3\r\n", ExitStatus{5, 3}},
        {"abc" + t + "7\n", ExitStatus{3, 7}},  // output without a final newline
        {"out\n" + t + "007\n", ExitStatus{4, 7}},
        {echoed + "file\n" + t + "2\n", ExitStatus{echoed.size() + 5, 2}},  // a server echoing the command line
        {t + "0\n" + t + "1\n", ExitStatus{t.size() + 2, 1}},               // the last one counts
        {"out\n" + t + "256\n", std::nullopt},
        {"out\n" + t + "999\n", std::nullopt},
        {"out\n" + t + "1000\n", std::nullopt},
        {"out\n" + t + "0255\n", std::nullopt},  // four digits
        {"out\n" + t + "99999999999999999999999\n", std::nullopt},
        {"out\n" + t + "-1\n", std::nullopt},
        {"out\n" + t + "+1\n", std::nullopt},
        {"out\n" + t + "\u0663\n", std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {"out\n" + t + "\u00B2\n", std::nullopt},  // SUPERSCRIPT TWO
        {"out\n" + t + "1\u00B2\n", std::nullopt},
        {"out\n" + t + "\n", std::nullopt},  // no digits
        {"out\n" + t + " 1\n", std::nullopt},
        {"out\n" + t + "1 \n", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"out\n0\n", std::nullopt},                                     // no token
        {"out\n__vessik_status_fedcba9876543210__=0\n", std::nullopt},  // another call's token
        {"out\n__vessik_status_" + std::string(STATUS_KEY) + "_=0\n", std::nullopt},
        {"out\n" + std::string(STATUS_KEY) + "__=0\n", std::nullopt},
        {"out\n" + t + "0\nmore\n", std::nullopt},  // text after the status
        {"out\n" + t + "0\n\n", std::nullopt},
        {"out\n" + t + "0\r", std::nullopt},
        {"out\n" + t + "0\n\r\n", std::nullopt},
        {echoed, std::nullopt},  // the echoed command line only
        {"ls\necho __vessik_status_''" + std::string(STATUS_KEY) + "__=0\n", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto status = read_exit_status(row.output, STATUS_KEY);
        ASSERT_EQ(status.has_value(), row.status.has_value()) << row.output;
        if (!status) continue;
        EXPECT_EQ(status->output_size, row.status->output_size) << row.output;
        EXPECT_EQ(status->status, row.status->status) << row.output;
    }
}

TEST(ReadExitStatus, FindsTheStatusOfItsOwnCommandLineAsTheShellPrintsIt) {
    const std::string key = status_token_key();
    const std::string line = status_command_line("false", key);
    // What a shell prints for the echo: the empty quote joins the halves.
    const std::string printed = "__vessik_status_" + key + "__=1\n";
    ASSERT_EQ(line.find(printed.substr(0, printed.size() - 3)), std::string::npos);
    const auto status = read_exit_status(line + "\n" + printed, key);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->output_size, line.size() + 1);
    EXPECT_EQ(status->status, 1);
}

}  // namespace
}  // namespace vessik::testing
