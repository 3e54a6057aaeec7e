#pragma once
// The link over UDP: the start-up probe (three reads of id 2, each waited for on the process
// clock), the console's answer (full, a direct-channel offer, or simply alive), the direct
// channel's entry for the musician link, and a reader that hands the console's frames to the
// session. Only datagrams from the console's exact socket address count.
#include "nucleo/sessao.hpp"

namespace qz::nucleo {

TransporteAberto abrir_udp(const ConfiguracaoDaSessao& c, RemetenteDoTransporte entrada);

}  // namespace qz::nucleo
