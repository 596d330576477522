#include "apertium/apertium_session.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>

#include "apertium/apertium_stream.h"
#include "wire/unicode_text.h"

namespace lumaglot {

namespace {

constexpr std::size_t ERROR_TAIL_BYTES = 2048;

std::string markerBlock(std::uint64_t marker) { return "[lumaglot:" + std::to_string(marker) + "]"; }

std::string withoutNUL(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// A reply is the text's translation, the empty blank and the marker; the
// translation back in plain text, or empty when the marker is not this text's.
std::optional<std::string> unwrapReply(std::string_view reply, std::uint64_t marker) {
  const std::string block = markerBlock(marker);
  if (!reply.ends_with(block)) return std::nullopt;
  reply.remove_suffix(block.size());
  if (reply.ends_with("[]")) reply.remove_suffix(2);
  return reformatText(reply);
}

}  // namespace

std::chrono::milliseconds ReplyDeadline::forText(std::size_t bytes) const {
  return base + std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(bytesPerSecond, 1));
}

// Read on the strand by its own coroutine, which owns it with the session;
// the session closes the descriptor (on the strand) when it goes.
struct ApertiumSession::ErrorLog {
  explicit ErrorLog(asio::strand<asio::any_io_executor> strand, int fd) : descriptor(strand, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::array<char, 1024> chunk{};
  std::string tail;
};

// Hands the turn on when a call ends, however it ends. On the strand only.
struct TurnGuard {
  ApertiumSession& session;
  ~TurnGuard() { session.endTurn(); }
};

ApertiumSession::ApertiumSession(const std::vector<ModeCommand>& commands, asio::any_io_executor executor,
                                 ReplyDeadline deadline)
    : strand(asio::make_strand(executor)),
      deadline(deadline),
      pipeline(commands, strand),
      input(strand, pipeline.takeInput()),
      output(strand, pipeline.takeOutput()),
      errorLog(std::make_shared<ErrorLog>(strand, pipeline.takeErrors())),
      writerDone(strand),
      watchdog(strand) {}

std::shared_ptr<ApertiumSession> ApertiumSession::start(const std::vector<ModeCommand>& commands,
                                                        asio::any_io_executor executor, ReplyDeadline deadline) {
  std::shared_ptr<ApertiumSession> session(new ApertiumSession(commands, std::move(executor), deadline));
  asio::co_spawn(session->strand, collectErrors(session->errorLog), asio::detached);
  return session;
}

ApertiumSession::~ApertiumSession() {
  asio::error_code ignored;
  input.close(ignored);
  output.close(ignored);
  // The error reader may be between two reads on the strand: close there.
  asio::post(strand, [log = errorLog] {
    asio::error_code ignoredToo;
    log->descriptor.close(ignoredToo);
  });
  pipeline.stop();
}

std::vector<pid_t> ApertiumSession::processIds() const { return pipeline.processIds(); }

asio::awaitable<void> ApertiumSession::collectErrors(std::shared_ptr<ErrorLog> log) {
  asio::error_code error;
  while (!error) {
    const std::size_t n = co_await log->descriptor.async_read_some(asio::buffer(log->chunk),
                                                                   asio::redirect_error(asio::use_awaitable, error));
    log->tail.append(log->chunk.data(), n);
    if (log->tail.size() > 2 * ERROR_TAIL_BYTES) log->tail.erase(0, log->tail.size() - ERROR_TAIL_BYTES);
  }
}

asio::awaitable<std::vector<TranslationResponse>> ApertiumSession::translations(
    std::vector<TranslationRequest> requests) {
  co_return co_await asio::co_spawn(strand, serve(shared_from_this(), std::move(requests)), asio::use_awaitable);
}

asio::awaitable<void> ApertiumSession::waitForTurn() {
  if (!busy) {
    busy = true;
    co_return;
  }
  auto turn = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  waiting.push_back(turn);
  asio::error_code woken;
  co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, woken));
  // endTurn() handed the turn to us: busy stays true.
}

void ApertiumSession::endTurn() {
  if (waiting.empty()) {
    busy = false;
    return;
  }
  std::shared_ptr<asio::steady_timer> next = waiting.front();
  waiting.pop_front();
  next->cancel();
}

asio::awaitable<void> ApertiumSession::writeStream(std::shared_ptr<ApertiumSession> self, std::string stream) {
  asio::error_code error;
  co_await asio::async_write(self->input, asio::buffer(stream), asio::redirect_error(asio::use_awaitable, error));
  if (error && error != asio::error::operation_aborted) {
    self->writeError = "the pipeline stopped reading (" + error.message() + ").";
    asio::error_code ignored;
    self->output.cancel(ignored);
  }
  self->writing = false;
  self->writerDone.cancel();
}

asio::awaitable<void> ApertiumSession::writerFinished() {
  while (writing) {
    writerDone.expires_at(asio::steady_timer::time_point::max());
    asio::error_code woken;
    co_await writerDone.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

asio::awaitable<std::string> ApertiumSession::readReply(std::chrono::milliseconds allowed) {
  const std::uint64_t generation = ++readGeneration;
  timedOut = false;
  watchdog.expires_after(allowed);
  // Weak: a cancelled watchdog must not keep a released session alive.
  watchdog.async_wait([weak = weak_from_this(), generation](const asio::error_code& error) {
    std::shared_ptr<ApertiumSession> self = weak.lock();
    if (error || !self || generation != self->readGeneration) return;
    self->timedOut = true;
    asio::error_code ignored;
    self->output.cancel(ignored);
  });
  asio::error_code error;
  const std::size_t length = co_await asio::async_read_until(output, asio::dynamic_buffer(pending), '\0',
                                                             asio::redirect_error(asio::use_awaitable, error));
  ++readGeneration;
  watchdog.cancel();
  if (timedOut) {
    throw std::runtime_error("Apertium gave no translation within " + std::to_string(allowed.count() / 1000) +
                             " seconds.");
  }
  if (!writeError.empty()) throw std::runtime_error(writeError);
  if (error == asio::error::eof) throw std::runtime_error("the pipeline ended its output.");
  if (error) throw std::runtime_error("the pipeline could not be read (" + error.message() + ").");
  std::string reply = pending.substr(0, length - 1);
  pending.erase(0, length);
  co_return reply;
}

std::string ApertiumSession::failureMessage(const std::string& what) {
  std::string message = "The Apertium translation failed: " + what;
  const std::string exits = pipeline.describeExits();
  if (!exits.empty()) message += " (" + exits + ")";
  std::string_view said = errorLog->tail;
  if (said.size() > ERROR_TAIL_BYTES) said.remove_prefix(said.size() - ERROR_TAIL_BYTES);
  // The cut may have landed inside a character: start at the next one.
  while (!said.empty() && (static_cast<unsigned char>(said.front()) & 0xC0) == 0x80) said.remove_prefix(1);
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  if (!said.empty()) message += " Its programs said: " + std::string(said);
  return oneLine(message);
}

asio::awaitable<std::vector<TranslationResponse>> ApertiumSession::serve(std::shared_ptr<ApertiumSession> self,
                                                                         std::vector<TranslationRequest> requests) {
  co_await self->waitForTurn();
  TurnGuard guard{*self};
  if (!self->failure.empty()) throw std::runtime_error(self->failure);
  if (requests.empty()) co_return std::vector<TranslationResponse>{};

  std::string stream;
  std::vector<std::uint64_t> markers;
  std::vector<std::size_t> sizes;
  for (const TranslationRequest& request : requests) {
    const std::uint64_t marker = self->nextMarker++;
    // The empty blank keeps lt-proc -z from dropping a final '.' or hanging
    // on a segment that ends in '$'.
    stream += deformatText(withoutNUL(request.sourceText));
    stream += "[]";
    stream += markerBlock(marker);
    stream += '\0';
    markers.push_back(marker);
    sizes.push_back(request.sourceText.size());
  }

  // Written and read at once: a pipe holds only 64 KB, so writing everything
  // before reading would stall on large calls.
  self->writing = true;
  self->writeError.clear();
  asio::co_spawn(self->strand, writeStream(self, std::move(stream)), asio::detached);
  std::vector<std::string> texts;
  std::string error;
  try {
    for (std::size_t i = 0; i < markers.size(); ++i) {
      const std::string reply = co_await self->readReply(self->deadline.forText(sizes[i]));
      std::optional<std::string> text = unwrapReply(reply, markers[i]);
      if (!text) throw std::runtime_error("Apertium's replies fell out of step with the texts sent.");
      texts.push_back(std::move(*text));
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    asio::error_code ignored;
    self->input.cancel(ignored);
  }
  co_await self->writerFinished();
  if (!error.empty()) {
    // A moment for the programs' last words to reach the error log and for
    // the rest of the pipeline to exit.
    asio::steady_timer settle(self->strand, std::chrono::milliseconds(100));
    asio::error_code ignored;
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    self->failure = self->failureMessage(error);
    self->pipeline.stop();
    throw std::runtime_error(self->failure);
  }

  std::vector<TranslationResponse> responses;
  responses.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    responses.push_back({.targetText = std::move(texts[i]), .clientIdentifier = requests[i].clientIdentifier});
  }
  co_return responses;
}

}  // namespace lumaglot
