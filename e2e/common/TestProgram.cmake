# A test-only EFI program built from one source file and the product's own objects, unchanged;
# only the entry point differs (the product's EfiMain stays in the image, unused). It sees the
# kit, TestProgram.h and the generated headers, as the product does.
function(orvane_add_test_program Name Source Entry)
  add_executable(${Name} ${Source} $<TARGET_OBJECTS:orvane_product>)
  set_target_properties(${Name} PROPERTIES SUFFIX ".efi" LINK_FLAGS "/entry:${Entry}")
  target_include_directories(${Name} PRIVATE
    ${PROJECT_SOURCE_DIR}/platform/include
    ${PROJECT_SOURCE_DIR}/e2e/common
    ${PROJECT_SOURCE_DIR}
    ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${Name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  add_dependencies(${Name} orvane_product)
  target_link_libraries(${Name} PRIVATE orvane_efi_runtime ${ORVANE_EFI_EXTRA_LIBS})
endfunction()
