/* Puts the functions of code_at_host_addresses.c at 0x8050000 and on, over
   the addresses of the host's functions. */
SECTIONS
{
  .blob 0x08050000 : { KEEP(*(.blob)) }
}
INSERT BEFORE .text;
