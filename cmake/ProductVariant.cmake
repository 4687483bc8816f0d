# Another image of the product with other compiled-in server settings, for the QEMU scenarios
# whose servers the default settings do not name (a host name, HTTPS), or that need the release
# manifest on. The same sources, compile
# options and libraries as OrvaneServices.efi; only the generated ProductConfig.h differs, and it
# comes first on the variant's include path. Include this file from the top folder: the
# product's source-file properties (the crypt layer's include paths) belong to that folder.
set(OrvaneVariantSettings ORVANE_CLOUD_BASE_URL ORVANE_CLOUD_HOST ORVANE_SERVICE_BASE_URL ORVANE_SERVICE_HOST
    ORVANE_RELEASE_MANIFEST)

# _orvane_variant_image(NAME [DROP source...] [ADD source...] [INCLUDE_FIRST dir...]): NAME.efi in
# build/.../variants/NAME/ from the product's sources (DROP taken out, ADD put in), its include path
# (INCLUDE_FIRST ahead of it), compile options and ordering dependencies, linked like the product.
function(_orvane_variant_image Name)
  cmake_parse_arguments(PARSE_ARGV 1 Variant "" "" "DROP;ADD;INCLUDE_FIRST")
  set(Dir ${PROJECT_BINARY_DIR}/variants/${Name})
  set(Objects orvane_product_${Name})
  get_target_property(Sources orvane_product SOURCES)
  if(Variant_DROP)
    list(REMOVE_ITEM Sources ${Variant_DROP})
  endif()
  get_target_property(Includes orvane_product INCLUDE_DIRECTORIES)
  get_target_property(Options orvane_product COMPILE_OPTIONS)
  get_target_property(Waits orvane_product MANUALLY_ADDED_DEPENDENCIES)
  add_library(${Objects} OBJECT ${Sources} ${Variant_ADD})
  target_include_directories(${Objects} PRIVATE ${Variant_INCLUDE_FIRST} ${Includes})
  target_compile_options(${Objects} PRIVATE ${Options})
  if(Waits)
    add_dependencies(${Objects} ${Waits})
  endif()

  add_executable(${Name} $<TARGET_OBJECTS:${Objects}>)
  set_target_properties(${Name} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${Dir})
  target_link_libraries(${Name} PRIVATE orvane_efi_runtime ${ORVANE_EFI_EXTRA_LIBS})
endfunction()

# orvane_product_variant(NAME SETTING=value...): builds NAME.efi in build/.../variants/NAME/.
function(orvane_product_variant Name)
  set(Dir ${PROJECT_BINARY_DIR}/variants/${Name})
  foreach(Arg IN LISTS ARGN)
    if(NOT Arg MATCHES "^(ORVANE_[A-Z_]+)=(.*)$" OR NOT CMAKE_MATCH_1 IN_LIST OrvaneVariantSettings)
      message(FATAL_ERROR "orvane_product_variant(${Name}): not a setting a variant may change: ${Arg}")
    endif()
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  foreach(Url ORVANE_CLOUD_BASE_URL ORVANE_SERVICE_BASE_URL)
    if(NOT "${${Url}}" MATCHES "/$")
      message(FATAL_ERROR "orvane_product_variant(${Name}): ${Url} must end with '/': ${${Url}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/platform/config/ProductConfig.h.in ${Dir}/generated/ProductConfig.h @ONLY)

  _orvane_variant_image(${Name} INCLUDE_FIRST ${Dir}/generated)
endfunction()

# orvane_product_variant_without(NAME SOURCE REPLACEMENT): builds NAME.efi in build/.../variants/NAME/
# from the product's sources with SOURCE (a path below the top folder) taken out and REPLACEMENT
# put in, with the build's own settings: a benchmark's peer without one piece of the product.
function(orvane_product_variant_without Name Source Replacement)
  _orvane_variant_image(${Name} DROP ${PROJECT_SOURCE_DIR}/${Source} ADD ${Replacement})
endfunction()
