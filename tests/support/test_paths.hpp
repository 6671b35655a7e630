#pragma once

// The checkout's directories, defined in one file the build writes. Kept out of the compile
// flags so that every test object is the same in every checkout and a shared compiler cache
// serves them all.
namespace soravel::test {
const char* source_dir();
const char* test_data_dir();
const char* reference_dir();
}  // namespace soravel::test

#define SORAVEL_SOURCE_DIR (::soravel::test::source_dir())
#define SORAVEL_TEST_DATA_DIR (::soravel::test::test_data_dir())
#define SORAVEL_REFERENCE_DIR (::soravel::test::reference_dir())
