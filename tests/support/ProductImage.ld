/* Gathers the writable data of the product's objects (the archive the test
   programs link them from) into sections of their own, so that a test program
   can put them back as a freshly loaded image has them before every test
   (tests/support/FreshImage.cpp). Added to the linker's default script: the
   ordinary .data and .bss keep everything else. Placed before .data and .bss
   so that these patterns are tried before the default ones. */
SECTIONS
{
  .orvane_product_data :
  {
    __orvane_product_data_start = .;
    *liborvane_product_host.a:*(.data .data.* .gnu.linkonce.d.*)
    __orvane_product_data_end = .;
  }
}
INSERT BEFORE .data;

SECTIONS
{
  .orvane_product_bss (NOLOAD) :
  {
    __orvane_product_bss_start = .;
    *liborvane_product_host.a:*(.bss .bss.* .gnu.linkonce.b.* COMMON)
    __orvane_product_bss_end = .;
  }
}
INSERT BEFORE .bss;
