// A race between our code and a free GLib does for us: one thread writes a GArray's elements,
// the other frees the array with g_array_free, and nothing orders the two (the flag between
// them is relaxed, which ThreadSanitizer does not take as synchronisation). It reports one
// data race, whose freeing side is all GLib's frames.
#include <glib.h>

#include <atomic>
#include <thread>

int main() {
  GArray* a = g_array_sized_new(FALSE, TRUE, sizeof(int), 64);
  g_array_set_size(a, 64);
  std::atomic<bool> escrito{false};
  std::thread escritor([&] {
    for (guint i = 0; i < a->len; ++i) g_array_index(a, int, i) = static_cast<int>(i);
    escrito.store(true, std::memory_order_relaxed);
  });
  while (!escrito.load(std::memory_order_relaxed)) std::this_thread::yield();
  g_array_free(a, TRUE);
  escritor.join();
  return 0;
}
