// libsieve.so exports the nine interface functions and nothing else, and works when loaded.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libsieve/include/sieve.h"
#include "libsieve/tests/archive_builder.h"

namespace {

// Defined symbols of the dynamic symbol table.
std::set<std::string> exported_symbols(const std::string& path) {
  // The headers, section table and symbols below are read in place through pointers into this
  // string, so it has to outlive them all.
  const std::string file = sieve_test::read_file(path);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  // The literal is in two pieces because E is a hex digit and would otherwise be taken into the
  // \x7f escape.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(eh->e_ident), 4), "\x7f" "ELF");
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  std::set<std::string> names;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table section, sh_link is the index of the string table that holds its names.
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol, so counting starts at 1.
    for (size_t k = 1; k < count; ++k) {
      const int bind = ELF64_ST_BIND(syms[k].st_info);
      // An undefined entry is an import, not an export. Weak symbols count as exports too, since
      // other modules can bind to them.
      if (syms[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(file.data() + strtab.sh_offset + syms[k].st_name);
    }
  }
  return names;
}

TEST(SieveSharedLibrary, ExportsExactlyTheNineFunctions) {
  const std::set<std::string> expected = {
      "sieve_create",          "sieve_free",          "sieve_get_frame_length",
      "sieve_process_frame",   "sieve_process_frame_raw", "sieve_set_atten_lim",
      "sieve_set_post_filter_beta", "sieve_next_log_msg", "sieve_free_log_msg"};
  // Comparing whole sets fails in both directions: on a function that is missing and on an extra
  // symbol that leaks out.
  EXPECT_EQ(exported_symbols(SIEVE_SHARED_PATH), expected);
}

TEST(SieveSharedLibrary, LoadsAndCreatesAHandle) {
  // RTLD_NOW makes an unresolved dependency fail here rather than at a later call; RTLD_LOCAL
  // keeps the library's names out of global lookup.
  void* lib = dlopen(SIEVE_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The pointer types are taken from the header's declarations, so a changed signature carries
  // over to these calls.
  auto create = reinterpret_cast<decltype(&sieve_create)>(dlsym(lib, "sieve_create"));
  auto frame_length =
      reinterpret_cast<decltype(&sieve_get_frame_length)>(dlsym(lib, "sieve_get_frame_length"));
  auto release = reinterpret_cast<decltype(&sieve_free)>(dlsym(lib, "sieve_free"));
  ASSERT_TRUE(create && frame_length && release);
  SieveState* st = create(sieve_test::fixture("identity.tar.gz").c_str(), 36.0f, nullptr);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(frame_length(st), 480u);
  release(st);
  // The library stays loaded: unloading it would also unload the FFT library's planner state,
  // which lives until the process ends.
}

}  // namespace
