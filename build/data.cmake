# Generated data units: the UI's fonts from the pinned npm packages and the
# program's logo in seven sizes, written into <build tree>/build and compiled
# into the library target KLB_DATA_TARGET. KLB_DATA_ROOT is the source tree.
set(KLB_FONT_DIR ${KLB_DATA_ROOT}/node_modules/@expo-google-fonts)
set(KLB_FONTS
  font_alegreya_regular=${KLB_FONT_DIR}/alegreya-sans/400Regular/AlegreyaSans_400Regular.ttf
  font_alegreya_bold=${KLB_FONT_DIR}/alegreya-sans/700Bold/AlegreyaSans_700Bold.ttf
  font_unifraktur=${KLB_FONT_DIR}/unifrakturcook/700Bold/UnifrakturCook_700Bold.ttf
  font_cinzel=${KLB_FONT_DIR}/cinzel/900Black/Cinzel_900Black.ttf)
set(KLB_FONT_FILES)
foreach(pair ${KLB_FONTS})
  string(REGEX REPLACE "^[^=]*=" "" file ${pair})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "font ${file} is missing: tools/setup.sh installs the fonts (npm ci)")
  endif()
  list(APPEND KLB_FONT_FILES ${file})
endforeach()

set(KLB_DATA_DIR ${CMAKE_BINARY_DIR}/build)
file(MAKE_DIRECTORY ${KLB_DATA_DIR})
# Host programs that write the units; plain flags, not the library's.
add_executable(klb_embed ${KLB_DATA_ROOT}/build/gen/embed.cpp)
add_executable(klb_icon ${KLB_DATA_ROOT}/build/gen/icon.cpp)
target_link_libraries(klb_icon m)
add_custom_command(OUTPUT ${KLB_DATA_DIR}/fonts.cpp
  COMMAND klb_embed ${KLB_DATA_DIR}/fonts.cpp ${KLB_FONTS}
  DEPENDS klb_embed ${KLB_FONT_FILES}
  COMMENT "embedding the UI fonts" VERBATIM)
add_custom_command(OUTPUT ${KLB_DATA_DIR}/icon.cpp
  COMMAND klb_icon ${KLB_DATA_DIR}/icon.cpp
  DEPENDS klb_icon
  COMMENT "drawing the logo" VERBATIM)
target_sources(${KLB_DATA_TARGET} PRIVATE ${KLB_DATA_DIR}/fonts.cpp ${KLB_DATA_DIR}/icon.cpp)

# The generated textures are the same on every machine only without fused
# multiply-adds and fast-math reassociation.
set_source_files_properties(${KLB_DATA_ROOT}/frontend/ui_texture.cpp PROPERTIES
  COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
