// IPv4 text both ways and the ranges, with glibc's inet_pton and inet_ntop as the reference.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "qz-comum/ipv4.hpp"

using namespace qz;
using namespace std::string_literals;

namespace {

// Gives the reference answer in host byte order, or nothing when inet_pton refuses. The NUL test
// comes first because c_str() would hide whatever follows the NUL from inet_pton.
std::optional<std::uint32_t> pela_libc(const std::string& t) {
  in_addr a{};
  if (t.find('\0') != std::string::npos || inet_pton(AF_INET, t.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

TEST(Ipv4, LeituraComoALibc) {
  const char* casos[] = {"10.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.0.10", "1.2.3.4", "10.0.0.256",
                         "192.168.001.010", "01.2.3.4", "1.2.3.04", "mesa.local", "1.2.3", "1.2.3.4.5", "",
                         " 1.2.3.4", "1.2.3.4 ", "1..3.4", "1.2.3.-4", "+1.2.3.4", "1.2.3.4.", ".1.2.3.4",
                         "0x1.2.3.4", "1234.1.1.1", "999.1.1.1", "1.2.3.4/24", "::1", "١.٢.٣.٤", "1,2,3,4"};
  // Comparing the optionals checks both the refusal and the value.
  for (const char* t : casos) EXPECT_EQ(ler_ipv4(t), pela_libc(t)) << t;
  // These literals do not pass through pela_libc, so they pin the byte order by themselves: the
  // first octet is the highest byte.
  EXPECT_EQ(ler_ipv4("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(ler_ipv4("255.255.255.255"), 0xFFFFFFFFu);
}

TEST(Ipv4, TextoComNuloNaoEhEndereco) {
  // The C readers stop at the NUL and would give 10.0.0.9.
  EXPECT_FALSE(ler_ipv4("10.0.0.9\0x"s));
  // The s suffix keeps the NUL in the string's length, nine characters here, so even a trailing
  // one is seen.
  EXPECT_FALSE(ler_ipv4("10.0.0.9\0"s));
  EXPECT_FALSE(ler_ipv4("\0"s));
}

TEST(Ipv4, TextosAoAcasoComoALibc) {
  // A fixed seed makes a failing text come up again on the next run.
  std::mt19937 g(7);
  // The dot and the zero appear twice to make dotted shapes and leading zeros more frequent.
  const std::string letras = "0123456789.. x0";
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    // Lengths run from 0 to 17, past the 15 characters of the longest address.
    const int n = static_cast<int>(g() % 18);
    for (int k = 0; k < n; ++k) t += letras[g() % letras.size()];
    ASSERT_EQ(ler_ipv4(t), pela_libc(t)) << '"' << t << '"';
  }
}

TEST(Ipv4, TextoIdaEVolta) {
  std::mt19937 g(11);
  for (std::uint32_t ip : {0u, 1u, 0x0A000001u, 0x7F000001u, 0xC0A8000Au, 0xFFFFFFFFu, 0x64400001u}) {
    // inet_ntop reads network order, hence htonl. INET_ADDRSTRLEN has room for the longest address
    // and its NUL.
    in_addr a{htonl(ip)};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    EXPECT_EQ(texto_do_ipv4(ip), buf);
    EXPECT_EQ(ler_ipv4(texto_do_ipv4(ip)), ip);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t ip = g();
    ASSERT_EQ(ler_ipv4(texto_do_ipv4(ip)), ip) << ip;
  }
}

TEST(Ipv4, Faixas) {
  struct Caso {
    const char* ip;
    bool privado, link_local, loopback;
  };
  const Caso casos[] = {
      {"10.0.0.0", true, false, false},      {"10.255.255.255", true, false, false},
      {"11.0.0.1", false, false, false},     {"172.15.255.255", false, false, false},
      {"172.16.0.0", true, false, false},    {"172.31.255.255", true, false, false},
      {"172.32.0.0", false, false, false},   {"172.14.52.1", false, false, false},
      {"192.168.0.1", true, false, false},   {"192.169.0.1", false, false, false},
      {"169.254.1.1", false, true, false},   {"169.255.0.1", false, false, false},
      {"127.0.0.1", false, false, true},     {"127.255.255.254", false, false, true},
      {"128.0.0.1", false, false, false},    {"100.64.0.1", false, false, false},
      {"8.8.8.8", false, false, false},      {"255.255.255.255", false, false, false},
  };
  for (const auto& c : casos) {
    const std::uint32_t ip = *ler_ipv4(c.ip);
    EXPECT_EQ(ipv4_privado(ip), c.privado) << c.ip;
    EXPECT_EQ(ipv4_link_local(ip), c.link_local) << c.ip;
    EXPECT_EQ(ipv4_loopback(ip), c.loopback) << c.ip;
  }
  // Prefix 0 matches any address. It is an edge of its own because shifting a 32-bit value by 32
  // to make the mask is undefined in C++.
  EXPECT_TRUE(na_rede_ipv4(0x01020304u, 0, 0));
  EXPECT_TRUE(na_rede_ipv4(0x01020304u, 0x01020304u, 32));
  EXPECT_FALSE(na_rede_ipv4(0x01020305u, 0x01020304u, 32));
  // The two addresses differ only in the last bit, which a 31-bit prefix ignores and a 32-bit one
  // compares.
  EXPECT_TRUE(na_rede_ipv4(0x01020305u, 0x01020304u, 31));
  // A prefix longer than 32 matches nothing.
  EXPECT_FALSE(na_rede_ipv4(0x01020305u, 0x01020304u, 40));
  EXPECT_EQ(numero_ipv4({192, 168, 1, 2}), 0xC0A80102u);
}

// The bytes of the number are the ones inet_pton puts in the socket address, first byte first.
TEST(Ipv4, BytesComoALibc) {
  for (const char* t : {"192.168.1.2", "0.0.0.0", "255.255.255.255", "10.0.0.1", "172.14.3.1", "1.2.3.4"}) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, t, &a), 1) << t;
    std::array<std::uint8_t, 4> esperados{};
    // s_addr is already in network order, so copying its memory gives the octets as written,
    // whatever the host's byte order.
    std::memcpy(esperados.data(), &a.s_addr, 4);
    EXPECT_EQ(bytes_do_ipv4(*ler_ipv4(t)), esperados) << t;
    EXPECT_EQ(numero_ipv4(bytes_do_ipv4(*ler_ipv4(t))), *ler_ipv4(t)) << t;
  }
}

}  // namespace
