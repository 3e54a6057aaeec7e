// "Quebra": its factory crashes the process that loads it, as a broken plug-in does.
#include <cstdlib>

#include "base.hpp"

QZ_EXPORTAR qz::plugins::vst3::IPluginFactory* GetPluginFactory() { std::abort(); }
