# The Windows libraries from scripts/windows-deps as imported targets named as the Linux
# packages name theirs, so components link the same targets on both systems.
if(NOT EXISTS ${LK_WIN_DEPS}/complete)
  message(FATAL_ERROR "No Windows libraries at ${LK_WIN_DEPS}: run scripts/windows-deps")
endif()

# lk_win_import(TARGET [FILE]): a static library from the cache's lib/, or headers only.
function(lk_win_import target)
  if(ARGC GREATER 1)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${LK_WIN_DEPS}/lib/${ARGV1})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${LK_WIN_DEPS}/include)
endfunction()

# lk_delay_import(TARGET DLL NAME...): links DLL's functions NAME... through a delay-load
# library, so that the DLL is loaded at the first call of one of them rather than at start-up,
# then DLL's own import library for anything not named (which loads it at start-up, as before).
# Start-up under wine pays for every DLL loaded; these are seldom or late needed:
# - user32: OpenSSL shows a fatal error in a message box with it (a console program never does);
# - crypt32: OpenSSL's CAPI engine, which the program does not use (wine's crypt32 loads user32
#   and its graphics libraries in turn);
# - bcrypt: the random source, first needed for a key, a TLS session or an id, not for hello.
function(lk_delay_import target dll)
  string(TOLOWER ${dll} base)
  set(def ${CMAKE_BINARY_DIR}/delay-import/${base}.def)
  set(lib ${CMAKE_BINARY_DIR}/delay-import/lib${base}-delay.a)
  list(JOIN ARGN "\n" names)
  file(WRITE ${def} "LIBRARY ${dll}\nEXPORTS\n${names}\n")
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make ${lib}")
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${lib};${base}")
endfunction()
lk_delay_import(lk::user32 USER32.dll GetProcessWindowStation GetUserObjectInformationW MessageBoxW)
lk_delay_import(lk::crypt32 CRYPT32.dll CertCloseStore CertDuplicateCertificateContext
  CertEnumCertificatesInStore CertFindCertificateInStore CertFreeCertificateContext
  CertGetCertificateContextProperty CertOpenStore)
lk_delay_import(lk::bcrypt bcrypt.dll BCryptGenRandom)

lk_win_import(OpenSSL::Crypto libcrypto.a)
set_target_properties(OpenSSL::Crypto PROPERTIES
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;lk::crypt32;advapi32;lk::user32;lk::bcrypt")
lk_win_import(OpenSSL::SSL libssl.a)
set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
lk_win_import(SQLite::SQLite3 libsqlite3.a)
# ICU's data library is its empty stub: the properties and case mappings used are built in.
lk_win_import(ICU::data libicudata.a)
lk_win_import(ICU::uc libicuuc.a)
set_target_properties(ICU::uc PROPERTIES INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "ICU::data;Threads::Threads")
lk_win_import(fmt::fmt)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
lk_win_import(nlohmann_json::nlohmann_json)
lk_win_import(tl::expected)
if(LK_BUILD_TESTS)
  lk_win_import(GTest::gtest libgtest.a)
  set_target_properties(GTest::gtest PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)
  foreach(lib gtest_main gmock)
    lk_win_import(GTest::${lib} lib${lib}.a)
    set_target_properties(GTest::${lib} PROPERTIES INTERFACE_LINK_LIBRARIES GTest::gtest)
  endforeach()
  lk_win_import(GTest::gmock_main libgmock_main.a)
  set_target_properties(GTest::gmock_main PROPERTIES INTERFACE_LINK_LIBRARIES GTest::gmock)
endif()
