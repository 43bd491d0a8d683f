// The harness's own ends of its standard streams: standard output kept for the protocol's lines
// (whatever else writes to standard output reaches standard error instead), and standard input
// read line by line on a thread of its own. One implementation per system.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "request_lines.h"

namespace kv::harness {

class ProtocolOutput {
 public:
  virtual ~ProtocolOutput() = default;
  // Writes the text whole; drops it when the reader has gone.
  virtual void write(std::string_view text) = 0;
};

// Takes standard output over for the protocol; gives nothing (with a message on standard error)
// when it cannot.
std::unique_ptr<ProtocolOutput> take_standard_output();

// Reads standard input and hands each line to `on_line` (request_lines.h: a line over the limit
// comes as its start only); at the end of input a last line without a break is handed over too,
// then `on_end` runs. Both run on the reader's thread, which starts once `wait_ready` has
// returned true.
class InputReader {
 public:
  virtual ~InputReader() = default;  // stops reading (lines not yet handed over are dropped)
};

std::unique_ptr<InputReader> read_standard_input(std::function<bool()> wait_ready,
                                                 LineHandler on_line, std::function<void()> on_end);

}  // namespace kv::harness
