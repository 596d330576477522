// One translations() call of an Apertium session, and one of its texts on its
// way through a pipeline. Owned jointly by the session's call coroutine and
// the pipeline lanes that hold its texts; touched on the session's strand
// only (its timer is bound to the strand).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/translation_engine.h"

namespace lumaglot {

using SessionStrand = asio::strand<asio::any_io_executor>;

struct SessionCall {
  SessionCall(const SessionStrand& strand, std::vector<TranslationRequest> requests)
      : requests(std::move(requests)),
        texts(this->requests.size()),
        remaining(this->requests.size()),
        done(strand, asio::steady_timer::time_point::max()) {}

  // The call ends: with its translations when error is empty. Wakes the caller.
  void finish(std::string error) {
    finished = true;
    failure = std::move(error);
    done.cancel();
  }

  void answer(std::size_t index, std::string text) {
    if (finished) return;
    texts[index] = std::move(text);
    if (--remaining == 0) finish({});
  }

  std::vector<TranslationRequest> requests;
  std::vector<std::string> texts;
  std::size_t remaining;
  bool finished = false;
  std::string failure;      // set when the call finished without its translations
  asio::steady_timer done;  // cancelled when it finishes
};

// A text sent into a pipeline and not answered yet.
struct SentText {
  std::shared_ptr<SessionCall> call;  // null for the probe that shows when the pipeline is up
  std::size_t index = 0;
  std::size_t cost = 0;   // what it adds to its pipeline's load
  bool resent = false;    // it was in a pipeline that failed and goes round a second time
  std::uint64_t marker = 0;  // set by the lane that sends it

  const std::string& sourceText() const {
    static const std::string none;
    return call ? call->requests[index].sourceText : none;
  }
  TextFormat format() const { return call ? call->requests[index].format : TextFormat::text; }
  // html: the text's parse, which the session sees to before it is sent.
  const HTMLFragment& fragment() const { return *call->requests[index].fragment; }
  bool wanted() const { return call && !call->finished; }
};

}  // namespace lumaglot
