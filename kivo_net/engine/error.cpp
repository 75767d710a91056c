#include "kivo_net/engine/error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kivo_net::engine {

base::Error CodeError(int32_t result) {
  auto node = std::make_shared<EngineError>(ErrorKind::kCode, fmt::format("Cronet Result Code: {}", result),
                                            std::vector<base::Error>{});
  node->result = result;
  return base::Error(std::move(node));
}

base::Error FailedError(uint32_t code, int32_t internal_code, std::optional<std::string> msg) {
  auto node = std::make_shared<EngineError>(
      ErrorKind::kFailed, fmt::format("Cronet Error: code={} / internal_code={}", code, internal_code),
      std::vector<base::Error>{});
  node->code = code;
  node->internal_code = internal_code;
  node->msg = std::move(msg);
  return base::Error(std::move(node));
}

base::Error MsgError(std::string text) {
  auto node = std::make_shared<EngineError>(ErrorKind::kMsg, "Custom Error: " + text, std::vector<base::Error>{});
  node->msg = std::move(text);
  return base::Error(std::move(node));
}

base::Error AnyError(base::Error boxed) {
  auto node = std::make_shared<EngineError>(ErrorKind::kAny, boxed.text(), boxed.causes());
  node->boxed = std::move(boxed);
  return base::Error(std::move(node));
}

const EngineError* AsEngineError(const base::Error& err) {
  return dynamic_cast<const EngineError*>(err.node());
}

std::string DebugString(const base::Error& err) {
  const EngineError* e = AsEngineError(err);
  if (!e) return err ? err.text() : "<nil>";
  switch (e->kind()) {
    case ErrorKind::kCode:
      return fmt::format("Code({})", e->result);
    case ErrorKind::kFailed:
      return fmt::format("Failed {{ code: {}, internal_code: {}, msg: {} }}", e->code, e->internal_code,
                         e->msg ? fmt::format("Some({})", base::Quote(*e->msg)) : std::string("None"));
    case ErrorKind::kMsg:
      return fmt::format("Msg({})", base::Quote(e->msg.value_or("")));
    case ErrorKind::kAny:
      return fmt::format("Any({})", base::Quote(e->boxed.text()));
  }
  return err.text();
}

base::Error NewPanicError(std::exception_ptr payload) {
  std::optional<std::string> message;
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& s) {
    message = s;
  } catch (const char* s) {
    message = std::string(s ? s : "");
  } catch (...) {
  }
  return base::MakeError<PanicError>(std::move(message));
}

}  // namespace kivo_net::engine
