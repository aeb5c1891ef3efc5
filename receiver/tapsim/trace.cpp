/*
 * Writes a run's events as a text trace, one line for each event that has a wording.
 * TracePrinter::on picks the wording by the event's type, then puts the tick and the clock time
 * before it and prints the line to out_. Deliveries and terminal bytes go through helpers that
 * keep block addresses and raw control bytes out of the trace. An event type without a wording
 * leaves the text empty and prints nothing.
 */
#include "tapsim/trace.h"

#include <string>

#include "observe/service_words.h"
#include "platform/firmware.h"

namespace tapsim {

namespace {

// A pseudo terminal's bytes as C escapes, so that a line stays one line.
std::string escaped(std::string_view bytes) {
  std::string text;
  // Reading the bytes as unsigned keeps those from 0x80 up out of the printable range and makes
  // them two hex digits: 0xE9 becomes \xe9, not a sign-extended number. A carriage return comes
  // out as \x0d.
  for (unsigned char c : bytes) {
    char e[8];
    if (c == '\n')
      text += "\\n";
    else if (c == '\\')
      text += "\\\\";
    else if (c == '"')
      text += "\\\"";
    else if (c >= 32 && c < 127)
      text += static_cast<char>(c);
    else {
      std::snprintf(e, sizeof e, "\\x%02x", c);
      text += e;
    }
  }
  return text;
}

// An event and its answer. A block's address differs from build to build;
// the trace must not show it. The plug-in's name is as long as its file's:
// it goes into the line whole, not through a buffer.
std::string delivered(const event::Delivered &x) {
  char head[64], answer[16];
  // For EVT_TAPCOM the first parameter is the block's address, so the word "block" is printed in
  // its place.
  if (x.code == EVT_TAPCOM)
    std::snprintf(head, sizeof head, "tapcom 0x0FFF(block, 0x%08X)", x.p2);
  else
    std::snprintf(head, sizeof head, "%s 0x%04X(0x%08X, 0x%08X)", event_word(x.code), x.code, x.p1,
                  x.p2);
  std::snprintf(answer, sizeof answer, "0x%08X", x.result);
  // A result equal to the first parameter would give the address away again, so it reads "the
  // block". Any other result is shown in hex. The inner parentheses make a std::string first,
  // since two character arrays can't be added.
  return head + (" -> " + std::string(x.plugin)) + " returned " +
         (x.code == EVT_TAPCOM && x.result == x.p1 ? "the block" : answer);
}

// Joins several lambdas into one object whose call operators overload each other, so that
// std::visit picks by event type. The deduction guide below lets Visit{...} take its types from
// the lambdas.
template <class... Fs>
struct Visit : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Visit(Fs...) -> Visit<Fs...>;

}  // namespace

void TracePrinter::on(const Event &e) {
  std::string text;
  // Takes formatted numbers and the status name. Names and texts that come with an event are
  // joined in text instead, so their length doesn't matter.
  char buf[200];
  const auto s = [](std::string_view v) { return std::string(v); };
  std::visit(Visit{
                 [&](const event::Loaded &x) {
                   std::snprintf(buf, sizeof buf, "0x%08X", x.tap_id);
                   text = "load " + s(x.plugin) + " (TAP ID " + buf + ") into row " +
                          std::to_string(x.row);
                 },
                 [&](const event::Started &x) {
                   text = s(x.plugin) + " TAP_Main returned " + std::to_string(x.result);
                 },
                 [&](const event::ExitRequested &x) { text = s(x.plugin) + " called TAP_Exit"; },
                 [&](const event::Ended &x) { text = s(x.plugin) + " ended (" + s(x.why) + ")"; },
                 [&](const event::Leaked &x) {
                   text = s(x.plugin) + " still holds " + std::to_string(x.blocks) + " block(s), " +
                          std::to_string(x.bytes) + " bytes of TAP_MemAlloc memory";
                 },
                 [&](const event::KeyPressed &x) { text = "key " + s(x.name) + " pressed"; },
                 [&](const event::Delivered &x) { text = delivered(x); },
                 [&](const event::Reset &x) {
                   // The caller is named only if the event has one.
                   text = s(x.routine) + "(" + std::to_string(x.slot) + ") called" +
                          (x.by.empty() ? std::string() : " by " + s(x.by)) + ": CAM slot " +
                          std::to_string(x.slot) +
                          (x.routine == FW_SYM_CAM_INIT ? " re-initialised" : " reset");
                 },
                 [&](const event::PtsWrite &x) {
                   text = "pts " + std::to_string(x.pts) + ": \"" + escaped(x.bytes) + "\"";
                 },
                 [&](const event::Console &x) { text = "console: " + s(x.text); },
                 [&](const event::TapcomRequest &x) {
                   std::snprintf(buf, sizeof buf,
                                 "tapcom request to 0x%08X: service 0x%08X, params 0x%08X 0x%08X, "
                                 "caller 0x%08X, version %u",
                                 x.server, x.service, x.p1, x.p2, x.caller, x.version);
                   text = buf;
                 },
                 [&](const event::TapcomAnswer &x) {
                   std::snprintf(buf, sizeof buf, "tapcom answer: status %u (%s), return value %u",
                                 x.status, tapcom_status_name(x.status), x.return_value);
                   text = buf;
                 },
                 [&](const event::Violation &x) { text = "VIOLATION " + s(x.text); },
                 [&](const event::FaultInjected &x) {
                   text = "fault injected: call " + std::to_string(x.call) + " of " +
                          fault_kind_name(x.kind) + " fails";
                 },
                 // what the harness sets, a broadcast before its deliveries and a
                 // plug-in's own TAPCOM answer are not observable actions
                 [&](const auto &) {},
             },
             e.body);
  // This is where the events caught by the generic lambda end. A new event type compiles without a
  // case of its own, but stays out of the trace until it gets one.
  if (text.empty()) return;
  // the tick first, left-aligned, so that a line starts with it
  std::fprintf(out_, "%-8u %s  %s\n", e.tick, clock_text(e.seconds()).substr(11).c_str(),
               text.c_str());
  // Flushing after each line means that the trace up to the last event is out even if the process
  // then dies.
  std::fflush(out_);
}

}  // namespace tapsim
