/*
 * Fills an AppContext with the embedded page and icon, either on the calling thread or on a
 * short-lived one with a larger stack.
 */
#include "context.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace emberline::desktop {

AppContext GeneratedContext() {
  AppContext context;
  context.assets.emplace("/index.html", LoadingPage());
  context.icon = IconPixels();
  return context;
}

AppContext GeneratedContextOnOwnThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  auto result = std::make_unique<AppContext>();
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        pthread_setname_np(pthread_self(), "gen-context");
        *static_cast<AppContext*>(out) = GeneratedContext();
        return nullptr;
      },
      result.get());
  pthread_attr_destroy(&attr);
  if (err != 0)
    throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  return std::move(*result);
}

}  // namespace emberline::desktop
