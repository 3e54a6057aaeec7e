// "Trava": its factory never comes back, as a plug-in that hangs while it loads.
#include <unistd.h>

#include "base.hpp"

QZ_EXPORTAR qz::plugins::vst3::IPluginFactory* GetPluginFactory() {
  for (;;) ::pause();
}
