/*
 * Checks the text and filtering of log lines by writing through the process logger and reading the
 * output back. Tests that need output hold a LogCapture, use Logger::logger_ while it lives, and
 * then compare whole lines or the fields that LogLine::Parse cuts out of them. Tests that need no
 * logger rely on the pointer being null once the captures of earlier tests are gone. The remaining
 * cases cover backtrace blocks, time texts, the topic table and Assert.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/named_exception.h"
#include "foundation/nimb_assert.h"
#include "testing/log_capture.h"

namespace {

// Counts how often it is formatted, to show that suppressed lines are never
// formatted.
struct CountedArg {
  int* formatted;
};

}  // namespace

// The specialization stands outside the unnamed namespace because fmt::formatter belongs to a
// namespace at global scope. Parsing of the format spec is inherited from the int formatter.
template <>
struct fmt::formatter<CountedArg> : fmt::formatter<int> {
  auto format(const CountedArg& arg, fmt::format_context& ctx) const {
    // The count goes up before it is printed, so the first formatting prints 1; a test below looks
    // for "value=1" on that basis.
    ++*arg.formatted;
    return fmt::formatter<int>::format(*arg.formatted, ctx);
  }
};

namespace {

// Builds the expected time with the C library directly, using the "%b%d %X" pattern documented for
// TimeToBuf, so the check does not depend on the logger's own conversion.
std::string LocalTimeText(time_t t) {
  struct tm tm_local {};
  localtime_r(&t, &tm_local);
  char buf[32];
  strftime(buf, sizeof(buf), "%b%d %X", &tm_local);
  return buf;
}

// A text that does not parse is recorded as a failure but does not end the test. The empty LogLine
// returned instead keeps the callers' field comparisons from touching an empty optional.
LogLine Parsed(const std::string& text) {
  auto parsed = LogLine::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << "not a log line: " << text;
  return parsed.value_or(LogLine{});
}

TEST(LoggerTest, LineFormatByteForByte) {
  LogCapture capture(kLogCtx);
  // The clock may move to the next second while the line is written, so the time is taken on both
  // sides of the call and either text is accepted.
  const time_t before = time(nullptr);
  Logger::logger_->WriteLine(kLogDbg, "worker-7", "Run", 11, "Module stopped");
  const time_t after = time(nullptr);

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const LogLine m = Parsed(lines[0]);
  EXPECT_EQ(m.level, "DBG");
  EXPECT_TRUE(m.time == LocalTimeText(before) || m.time == LocalTimeText(after)) << m.time;
  EXPECT_EQ(m.thread, "worker-7");
  EXPECT_EQ(m.function, "Run");
  EXPECT_EQ(m.line, "11");
  EXPECT_EQ(m.message, "Module stopped");
  // Nothing else on the line: rebuild it from its parts.
  EXPECT_EQ(lines[0],
            "[DBG] [" + m.time + "." + m.nanoseconds + " worker-7 Run:11] Module stopped");
}

TEST(LoggerTest, LevelNamesNegativeLinesAndUnchangedMessages) {
  struct Case {
    int level;
    int line;
    const char* message;
    const char* level_name;
    const char* line_text;
  };
  // A negative source line such as -5 is printed as 0. The message with "%s" and "{}" must come
  // out unchanged, because WriteLine takes finished text and not a format; its "\\n" is a
  // backslash and an n, not a newline. An empty message still gives a line.
  const Case cases[] = {
      {kLogFatal, 1, "a", "FATAL", "1"},
      {kLogErr, -5, "b", "ERR", "0"},
      {kLogWarn, 0, "c", "WARN", "0"},
      {kLogInfo, 123456, "d % %s {} \\n", "INFO", "123456"},
      {kLogDbg, 7, "", "DBG", "7"},
      {kLogCtx, 8,
       "long long long long long long long long long long long long long long "
       "long long long long long long long long long long long long long message",
       "CTX", "8"},
  };
  LogCapture capture(kLogCtx);
  for (const auto& c : cases) Logger::logger_->WriteLine(c.level, "t", "F", c.line, c.message);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const LogLine m = Parsed(lines[i]);
    EXPECT_EQ(m.level, cases[i].level_name);
    EXPECT_EQ(m.line, cases[i].line_text);
    EXPECT_EQ(m.message, cases[i].message);
  }
}

// A text from outside that carries control characters cannot forge a line
// or steer the terminal: both ways of writing a line keep it one line with
// the characters in their visible form; plain UTF-8 is written as it is.
TEST(LoggerTest, ControlCharsOfTheMessageAreEscaped) {
  LogCapture capture(kLogInfo);
  // The newline would otherwise start a second line that looks like a genuine ERR entry, and the
  // carriage return and escape byte would act on a terminal. They are expected back as \x0a, \x0d
  // and \x1b.
  const std::string details = "busy\n[ERR] [Dec17 00:00:00.000000000 main Run:1] forged\r\x1b[2J";
  NIMB_LOG(LogTopic::general, kLogInfo, "Peer reported. details={}, op={}", details, "Stat");
  // The bytes c2 9b are the UTF-8 form of the control character U+009B, so both are escaped, while
  // the multi-byte letters stay. The digit 1 is spelled \x31 because a plain 1 after \x9b would be
  // read as part of that hex escape.
  Logger::logger_->WriteLine(kLogWarn, "t", "F", 3,
                             "tab\there \xc2\x9b\x31m caf\xc3\xa9 \xe6\x97\xa5");
  // A backslash already in the text is not doubled, so the two characters \n typed in a message
  // look the same in the log as in the source.
  NIMB_LOG(LogTopic::general, kLogInfo, "plain caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac a\\nb");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u) << capture.Contents();
  EXPECT_EQ(Parsed(lines[0]).message,
            "Peer reported. details=busy\\x0a[ERR] [Dec17 00:00:00.000000000 main Run:1] "
            "forged\\x0d\\x1b[2J, op=Stat");
  EXPECT_EQ(Parsed(lines[1]).message, "tab\\x09here \\xc2\\x9b1m caf\xc3\xa9 \xe6\x97\xa5");
  EXPECT_EQ(Parsed(lines[2]).message, "plain caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac a\\nb");
}

TEST(LoggerTest, ThresholdPerTopic) {
  LogCapture capture(kLogInfo);
  // The range takes in the unnamed slots 19 to 22, which do write, and 23, which does not:
  // GetLogLevel gives -1 for it, below every level. That leaves 23 info lines, for topics 0 to 22.
  for (int topic = 0; topic <= 23; ++topic) {
    NIMB_LOG(static_cast<LogTopic>(topic), kLogInfo, "info topic={}", topic);
    NIMB_LOG(static_cast<LogTopic>(topic), kLogDbg, "debug topic={}", topic);
  }
  std::vector<std::string> expected;
  for (int topic = 0; topic <= 22; ++topic)
    expected.push_back("info topic=" + std::to_string(topic));
  std::vector<std::string> messages;
  for (const auto& line : capture.Lines()) {
    const LogLine m = Parsed(line);
    EXPECT_EQ(m.level, "INFO");
    // NIMB_LOG passes __func__, and the TEST macro places the body in a method called TestBody.
    EXPECT_EQ(m.function, "TestBody");
    messages.push_back(m.message);
  }
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(Logger::logger_->GetLogLevel(LogTopic::recycle), kLogInfo);
  EXPECT_EQ(Logger::logger_->GetLogLevel(static_cast<LogTopic>(22)), kLogInfo);
  EXPECT_EQ(Logger::logger_->GetLogLevel(LogTopic::unknown), -1);
}

TEST(LoggerTest, NegativeThresholdWritesNothingAndChangesApplyToAllTopics) {
  // A threshold of -1 lies below kLogFatal, which is 0, so even fatal lines are held back.
  LogCapture capture(-1);
  NIMB_LOG(LogTopic::general, kLogFatal, "fatal");
  // Log() makes its own threshold test, so a call that bypasses the macro is filtered too.
  Logger::logger_->Log(LogTopic::s3, kLogFatal, "f", 1, "fatal direct");
  EXPECT_EQ(capture.Contents(), "");

  Logger::logger_->SetLogLevelAll(kLogWarn);
  NIMB_LOG(LogTopic::etcd, kLogWarn, "warn");
  NIMB_LOG(LogTopic::etcd, kLogInfo, "info");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] warn"), std::string::npos);
}

TEST(LoggerTest, SuppressedLinesAreNotFormatted) {
  int formatted = 0;
  LogCapture capture(kLogWarn);
  NIMB_LOG(LogTopic::general, kLogInfo, "value={}", CountedArg{&formatted});
  // The unknown topic has the threshold -1, so the macro skips even a fatal line before its
  // argument reaches the formatter.
  NIMB_LOG(LogTopic::unknown, kLogFatal, "value={}", CountedArg{&formatted});
  EXPECT_EQ(formatted, 0);
  NIMB_LOG(LogTopic::general, kLogWarn, "value={}", CountedArg{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(capture.LinesWith("value=1").size(), 1u);
}

TEST(LoggerTest, NoLoggerSkipsLinesWithoutFormatting) {
  // Requires that no logger is left over from another test; otherwise the macro's null test would
  // not be what skips the line.
  ASSERT_EQ(Logger::logger_, nullptr);
  int formatted = 0;
  NIMB_LOG(LogTopic::general, kLogFatal, "value={}", CountedArg{&formatted});
  EXPECT_EQ(formatted, 0);
}

TEST(LoggerTest, FunctionNameIsTheBareNameAndLambdasAreOperatorCall) {
  LogCapture capture(kLogInfo);
  // Inside a lambda __func__ is "operator()", which says little in a log. NIMB_LOG_AS lets the
  // call site supply a name instead.
  auto lambda = [] { NIMB_LOG(LogTopic::general, kLogInfo, "from lambda"); };
  lambda();
  NIMB_LOG_AS(LogTopic::general, kLogInfo, "NrCoresOnNode", "named");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" operator():"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" NrCoresOnNode:"), std::string::npos) << lines[1];
}

TEST(LoggerTest, ThreadWithoutNameIsNameless) {
  LogCapture capture(kLogInfo);
  std::thread([] { NIMB_LOG(LogTopic::general, kLogInfo, "hello"); }).join();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" <Nameless> operator():"), std::string::npos) << lines[0];
}

TEST(LoggerTest, OpenFailureAndAppend) {
  try {
    // The directory does not exist, so opening for append cannot create the file and the
    // constructor throws. Logger::logger_ is not involved, as this is a local object.
    Logger logger(kLogInfo, "/nonexistent-dir-for-nimb/x.log");
    FAIL() << "no exception";
  } catch (const InvalidConfigException& e) {
    EXPECT_STREQ(e.what(), "Failed to open /nonexistent-dir-for-nimb/x.log");
  }

  // An existing log file is appended to.
  std::string path;
  {
    LogCapture capture(kLogInfo);
    path = capture.path();
    {
      // Opening the stream this way truncates the file, so it holds just this one line. The inner
      // scope closes and flushes it before the new logger opens the same path.
      std::ofstream out(path);
      out << "earlier line\n";
    }
    // Resetting first destroys the old logger before the new one opens the file; a plain
    // assignment would construct the new one while the old one still existed.
    Logger::logger_.reset();
    Logger::logger_ = std::make_unique<Logger>(kLogInfo, path);
    NIMB_LOG(LogTopic::general, kLogInfo, "later line");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("] later line"), std::string::npos);
  }
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  LogCapture capture(kLogInfo);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 100 times 'a' to 107 times 'h', so a line
      // mixed from two threads fails the payload comparison.
      const std::string payload(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        NIMB_LOG(LogTopic::general, kLogInfo, "t={} i={} {}", t, i, payload);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const LogLine m = Parsed(line);
    int t = -1;
    int i = -1;
    char payload[200] = {};
    // The width 199 leaves room for the NUL in the 200-byte buffer; the longest payload has 107
    // characters.
    ASSERT_EQ(sscanf(m.message.c_str(), "t=%d i=%d %199s", &t, &i, payload), 3) << m.message;
    ASSERT_TRUE(t >= 0 && t < kThreads) << m.message;
    EXPECT_EQ(i, next[t]++);  // each thread's lines stay in order
    EXPECT_EQ(payload, std::string(100 + t, static_cast<char>('a' + t)));
  }
}

TEST(LoggerTest, BacktraceFrames) {
  LogCapture capture(-1);  // the block is written whatever the threshold
  std::string frames_text[] = {
      "lib.so(_ZN3FooC1Ev+0x10) [0x1]", "prog(main+0x5) [0x2]",
      "no parentheses at all [0x3]",    "prog(+0x44) [0x4]",
      "lib(unterminated+0x1 [0x5]",     "lib.so(_ZN4nimb13WorkerProcessEPKci+0x2a) [0x6]",
  };
  // WriteBacktrace changes the frame texts in place, so the pointers lead into the writable
  // strings above, which must outlive the call.
  std::vector<char*> frames;
  for (auto& f : frames_text) frames.push_back(f.data());
  Logger::logger_->LogBacktrace(static_cast<int>(frames.size()), frames.data());

  const auto lines = capture.Lines();
  // One header line and six frame lines. Only the header has the usual prefix, so the frame lines
  // are compared as whole strings and not parsed.
  ASSERT_EQ(lines.size(), 7u);
  const LogLine m = Parsed(lines[0]);
  EXPECT_EQ(m.level, "ERR");
  EXPECT_EQ(m.function, "");
  EXPECT_EQ(m.line, "0");
  EXPECT_EQ(m.message, "Backtrace:");
  // The mangled name is replaced by its demangled form, the offset is kept and the address in
  // brackets is dropped.
  EXPECT_EQ(lines[1], "lib.so:Foo::Foo()+0x10");
  EXPECT_EQ(lines[2], "prog:main()+0x5");
  // A frame without a "(name+offset)" part is written as it came, address included. The same holds
  // below for the frame whose parenthesis is never closed.
  EXPECT_EQ(lines[3], "no parentheses at all [0x3]");
  // A frame with an offset but no function name keeps the "()" with nothing before it.
  EXPECT_EQ(lines[4], "prog:()+0x44");
  EXPECT_EQ(lines[5], "lib(unterminated+0x1 [0x5]");
  EXPECT_EQ(lines[6], "lib.so:nimb::WorkerProcess(char const*, int)+0x2a");
}

TEST(LoggerTest, BacktraceWithoutSymbols) {
  {
    // Unlike the frame block, the note about missing symbols obeys the threshold: it is an ERR
    // line (1), so a threshold of kLogFatal (0) suppresses it.
    LogCapture capture(kLogFatal);
    Logger::logger_->LogBacktrace(3, nullptr);
    EXPECT_EQ(capture.Contents(), "");
  }
  LogCapture capture(kLogErr);
  Logger::logger_->LogBacktrace(3, nullptr);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const LogLine m = Parsed(lines[0]);
  EXPECT_EQ(m.level, "ERR");
  EXPECT_EQ(m.function, "");
  EXPECT_EQ(m.line, "0");
  EXPECT_EQ(m.message, "Note: No symbols for backtrace available");
}

TEST(LoggerTest, TimeTexts) {
  const char* old_tz = getenv("TZ");
  // The value is copied because setenv may invalidate the string getenv returned; old_tz serves
  // afterwards just to tell whether TZ was set.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // localtime_r is not required to reread TZ, so the change is made effective explicitly, here and
  // after the restore.
  tzset();
  struct Case {
    unsigned long seconds;
    unsigned long size;
    bool with_year;
    const char* text;
  };
  // "Mar10 17:02:03" has 14 characters and needs 15 bytes with its NUL, so size 14 gives an empty
  // string. The form with the year has 19 characters, so size 19 is one byte short.
  const Case cases[] = {
      {0, 32, false, "Jan01 00:00:00"},
      {1741626123, 32, false, "Mar10 17:02:03"},
      {1741626123, 32, true, "2025-03-10 17:02:03"},
      {1741626123, 15, false, "Mar10 17:02:03"},  // exactly fits with its NUL
      {1741626123, 14, false, ""},
      {1741626123, 4, false, ""},
      {1741626123, 19, true, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    // Filling the buffer with 'x' means an empty result can only come from a NUL that the function
    // itself wrote.
    memset(buf, 'x', sizeof(buf));
    if (c.with_year) {
      Logger::TimeToBufWithYear(c.seconds, buf, c.size);
    } else {
      Logger::TimeToBuf(c.seconds, buf, c.size);
    }
    EXPECT_STREQ(buf, c.text) << c.seconds << " size " << c.size;
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LoggerTest, TopicTable) {
  ASSERT_EQ(Logger::LogTopics.size(), 20u);
  EXPECT_STREQ(Logger::LogTopics[0].first, "general");
  EXPECT_STREQ(Logger::LogTopics[8].first, "event-logger");
  EXPECT_EQ(Logger::LogTopics[8].second, LogTopic::event_logger);
  EXPECT_STREQ(Logger::LogTopics[18].first, "recycle");
  EXPECT_EQ(static_cast<int>(Logger::LogTopics[18].second), 18);
  EXPECT_STREQ(Logger::LogTopics[19].first, "unknown");
  EXPECT_EQ(static_cast<int>(Logger::LogTopics[19].second), 23);
  // The first 19 entries sit at the index equal to their number; "unknown" breaks the pattern,
  // with index 19 and number 23.
  for (size_t i = 0; i < 19; ++i) EXPECT_EQ(static_cast<size_t>(Logger::LogTopics[i].second), i);
}

TEST(AssertTest, ReportsOnlyAtInfoAndNeverStops) {
  Assert(false, "no logger");  // nothing to write to, goes on
  {
    // The report is an INFO line (3), so a threshold of kLogWarn (2) hides it.
    LogCapture capture(kLogWarn);
    Assert(false, "x");
    EXPECT_EQ(capture.Contents(), "");
  }
  LogCapture capture(kLogInfo);
  Assert(true, "holds");
  Assert(false, "x");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const LogLine m = Parsed(lines[0]);
  EXPECT_EQ(m.level, "INFO");
  // The line carries the name Assert and not that of the test body that called it.
  EXPECT_EQ(m.function, "Assert");
  EXPECT_EQ(m.message, "Unexpected condition x");
}

}  // namespace
