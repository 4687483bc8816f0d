# Product images for the scenarios whose servers the build's own settings do not name. The
# scenario runner finds each as variants/NAME/NAME.efi in the build tree; e2e.images builds them.
include(${PROJECT_SOURCE_DIR}/cmake/ProductVariant.cmake)

# Base URLs with a host name that the scenario's DNS server answers; the Host header carries the
# port, as HTTP asks when the URL has one.
orvane_product_variant(OrvaneServicesNamed
  ORVANE_CLOUD_BASE_URL=http://images.orvane.test:8080/
  ORVANE_CLOUD_HOST=images.orvane.test:8080
  ORVANE_SERVICE_BASE_URL=http://images.orvane.test:8080/
  ORVANE_SERVICE_HOST=images.orvane.test:8080)

# Every download over HTTPS.
orvane_product_variant(OrvaneServicesTls
  ORVANE_CLOUD_BASE_URL=https://10.0.2.100:8443/
  ORVANE_CLOUD_HOST=10.0.2.100:8443
  ORVANE_SERVICE_BASE_URL=https://10.0.2.100:8443/
  ORVANE_SERVICE_HOST=10.0.2.100:8443)

# The build's own servers, with the signed release manifest on (docs/deploying.md).
orvane_product_variant(OrvaneServicesManifest ORVANE_RELEASE_MANIFEST=ON)
