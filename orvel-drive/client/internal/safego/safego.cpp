#include "orvel-drive/client/internal/safego/safego.h"

#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::safego {

base::Error LogPanic(const base::Context&, const base::PanicInfo& info) {
  base::Error err = base::MakePanicError(info);
  logs::Errorf("[catch panic] err = {}", err);
  return err;
}

void Go(const base::Context& ctx, std::function<void()> fn) {
  base::GoRecovering(std::move(fn), [ctx](const base::PanicInfo& info) { (void)LogPanic(ctx, info); });
}

void RunRecovered(const base::Context& ctx, const std::function<void()>& fn) {
  if (auto crash = base::RunRecovering(fn)) (void)LogPanic(ctx, *crash);
}

void GoErr(const base::Context& ctx, base::TaskGroup& group, std::function<base::Error(const base::Context&)> fn) {
  group.Go(std::move(fn), [ctx](const base::PanicInfo& info) { (void)LogPanic(ctx, info); });
}

}  // namespace orveldrive::safego
