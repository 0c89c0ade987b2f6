// libdravik.so exports the API and nothing else, and carries its version note.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DravikExports, OnlyTheApiIsExported) {
  // RTLD_NOW makes an unresolved symbol fail right here instead of at a later call, and RTLD_LOCAL
  // keeps the library's names out of the global scope.
  void* lib = ::dlopen(KOLVANE_BIN_DIR "/libdravik.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* sym : {"cVspApiConstruct", "cVspApiDestruct", "cVspApiSetOnMessageCallback", "cVspApiOpen",
                          "cVspApiGetVirtualMcl", "cVspApiSetVirtualMsl", "cVspApiGetWriteFileTiming",
                          "_ZN7cVspApiC1Ev", "_ZN7cVspApiD1Ev", "_ZN7cVspApi4OpenEPKc", "_ZN7cVspApiaSERKS_"})
    EXPECT_NE(::dlsym(lib, sym), nullptr) << sym;
  // Mangled names include the parameter types, so when one of these functions changes its
  // signature, its entry must change too. The list above likewise mixes plain C names with mangled
  // members of cVspApi.
  for (const char* sym : {"_ZN6dravik8internal4emitEPKcz", "_ZN8platform9root_pathESt17basic_string_viewIcSt11char_traitsIcEE",
                          "_ZN7vspwire6Client7connectERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERj"})
    EXPECT_EQ(::dlsym(lib, sym), nullptr) << sym;

  using DllVersion = uint32_t (*)(void*, uint32_t*);
  auto fn = reinterpret_cast<DllVersion>(::dlsym(lib, "cVspApiDllVersion"));
  ASSERT_NE(fn, nullptr);
  uint32_t v = 0;
  EXPECT_EQ(fn(nullptr, &v), 87u);
  ::dlclose(lib);
}

}  // namespace
