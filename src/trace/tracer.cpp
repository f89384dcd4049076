/*
 * Turns traced calls into indented ENTER and EXIT lines and hands them to a logger. newTrace keeps
 * one Tracer alive inside two closures, so entering and leaving work on the same settings and
 * depth count. Entering returns the text it wrote, for the caller to pass back on leaving. Each
 * leave needs an earlier enter, or the process aborts. With tracing disabled both closures do
 * nothing.
 */
#include "trace/tracer.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "logging/sink.hpp"
#include "trace/function_name.hpp"

namespace rovuduv::trace {
namespace {

class StandardOutput : public Logger {
 public:
  void Output(std::string_view line) override {
    logging::CurrentSink().Write(logging::Stream::Out, line);
  }
};

constexpr std::string_view kFnPlaceholder = "$FN";

std::string ReplaceFn(std::string text, std::string_view name) {
  size_t at = 0;
  while ((at = text.find(kFnPlaceholder, at)) != std::string::npos) {
    text.replace(at, kFnPlaceholder.size(), name);
    // Moves past the inserted name, so a name that itself contains $FN is not expanded again and
    // the loop ends.
    at += name.size();
  }
  return text;
}

class Tracer {
 public:
  explicit Tracer(Options options) : o_(std::move(options)) {
    // The default logger is a static object, so the shared pointer gets a deleter that does
    // nothing.
    if (!o_.CustomLogger)
      o_.CustomLogger = std::shared_ptr<Logger>(&StandardOutputLogger(), [](Logger*) {});
    if (o_.EnterMessage.empty()) o_.EnterMessage = Options::kDefaultEnterMessage;
    if (o_.ExitMessage.empty()) o_.ExitMessage = Options::kDefaultExitMessage;
    if (o_.DisableNesting) {
      o_.SpacesPerIndent = 0;
    } else if (o_.SpacesPerIndent == 0) {
      o_.SpacesPerIndent = Options::kDefaultSpacesPerIndent;
    }
  }

  std::string Enter(const std::source_location& caller, const std::optional<std::string>& message) {
    const std::string_view name = BareFunctionName(caller.function_name());
    std::string text = message ? ReplaceFn(*message, name) : std::string(name);
    Write(o_.currentDepth.value().load(), o_.EnterMessage, text);
    o_.currentDepth.value().fetch_add(1);
    return text;
  }

  void Exit(const std::string& text) {
    // fetch_sub returns the old count: leaving the only open call gives 1 - 1 = 0, the depth its
    // ENTER line carried.
    const int64_t depth = o_.currentDepth.value().fetch_sub(1) - 1;
    if (depth < 0) {
      logging::WriteStream(logging::Stream::Err, fmt::format("{}\n", kNegativeDepth));
      std::abort();
    }
    Write(depth, o_.ExitMessage, text);
  }

 private:
  void Write(int64_t depth, std::string_view label, std::string_view text) {
    std::string line;
    if (!o_.DisableDepthValue) line = fmt::format("[{:2d}]", depth);
    // At depth 2 with 2 spaces per level the line is "[ 2]", 4 spaces, then label and text. A
    // negative setting counts as no indent instead of turning into a huge unsigned length.
    line.append(static_cast<size_t>(o_.SpacesPerIndent > 0 ? o_.SpacesPerIndent * depth : 0), ' ');
    line += label;
    line += text;
    line.push_back('\n');
    o_.CustomLogger->Output(line);
  }

  Options o_;
};

}  // namespace

Logger& StandardOutputLogger() {
  static StandardOutput logger;
  return logger;
}

Pair newTrace(Options options) {
  if (options.DisableTracing) {
    return Pair{[](const std::string&) {},
                [](const std::source_location&, const std::optional<std::string>&) {
                  return std::string();
                },
                false};
  }
  auto tracer = std::make_shared<Tracer>(std::move(options));
  return Pair{
      [tracer](const std::string& text) { tracer->Exit(text); },
      [tracer](const std::source_location& caller, const std::optional<std::string>& message) {
        return tracer->Enter(caller, message);
      },
      true};
}

}  // namespace rovuduv::trace
