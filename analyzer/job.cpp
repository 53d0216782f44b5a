/*
 * Wraps log lines and progress reports as protocol events; without an emitter both do nothing, and
 * only progress carries the job id.
 */
#include "analyzer/job.h"

#include "analyzer/protocol.h"

namespace analyzer {

void JobCtx::log(std::string_view level, std::string_view message) const {
  if (emit) (*emit)(protocol::Event::log(std::string(level), std::string(message)));
}

void JobCtx::progress(std::string_view stage, float fraction) const {
  if (emit) (*emit)(protocol::Event::progress(id, std::string(stage), fraction));
}

}  // namespace analyzer
