# The fuzz targets: one source fuzz/<name>.cpp each, the libraries it links and any extra
# sources and include directories. Included by fuzz/CMakeLists.txt (libFuzzer binaries) and by
# tests/hostile/CMakeLists.txt (replay drivers over fuzz/corpus/<name> in the normal suite),
# each of which defines lumetra_fuzz_target(name LIBS ... [SOURCES ...] [INCLUDES ...]).
lumetra_fuzz_target(fuzz_lzh_decode LIBS lumetra_lzrw1)
lumetra_fuzz_target(fuzz_lzrw1kh_block LIBS lumetra_lzrw1 lumetra_byteorder)
lumetra_fuzz_target(fuzz_stream_decompress LIBS lumetra_lzrw1)
lumetra_fuzz_target(fuzz_lzh_roundtrip LIBS lumetra_lzrw1)
lumetra_fuzz_target(fuzz_archive_extract LIBS lumetra_ppacker)
lumetra_fuzz_target(fuzz_installer_messages LIBS lumetra_installer_core
  SOURCES ${PROJECT_SOURCE_DIR}/tests/installer/sim_platform.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/tests/installer)
lumetra_fuzz_target(fuzz_pe_resources LIBS lmpack_pe_resources lumetra_io)
lumetra_fuzz_target(fuzz_lzma_decode LIBS lumetra_lzma lumetra_io)
lumetra_fuzz_target(fuzz_lzma_roundtrip LIBS lumetra_lzma lumetra_io)
