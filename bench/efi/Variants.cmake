# Product images the QEMU benchmarks compare the product with. Include from the top folder (the
# product's source-file properties belong to it).
include(${PROJECT_SOURCE_DIR}/cmake/ProductVariant.cmake)

# The product without its connection of what a fast boot left unconnected: the peer of
# bench/qemu_startup.py's start-up figures.
orvane_product_variant_without(OrvaneServicesNoConnect app/ControllerConnect.cpp
  ${PROJECT_SOURCE_DIR}/bench/efi/NoConnect.cpp)

# The same connection with every handle chosen instead of those that can lead to the target: what
# the choice of handles saves.
orvane_product_variant_without(OrvaneServicesConnectAll app/ControllerChoice.cpp
  ${PROJECT_SOURCE_DIR}/bench/efi/ConnectAll.cpp)
