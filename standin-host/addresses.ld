/* The address table: where the production server build keeps the functions
   and records that the recorder detours, calls and reads. The linker fails
   ("cannot move location counter backwards") if a function outgrows the room
   before the next one or a record overlaps the next. Below, in ascending
   order of address, each function's section at its address, then the
   records. */

SECTIONS
{
  .host_text 0x08051000 :
  {
    . = 0x08051b80 - 0x08051000; KEEP(*(.host.SV_ExecuteClientMessage))
    . = 0x08055f90 - 0x08051000; KEEP(*(.host.SV_Init))
    . = 0x08059f70 - 0x08051000; KEEP(*(.host.SV_Netchan_Transmit))
    . = 0x08069780 - 0x08051000; KEEP(*(.host.Cmd_Argc))
    . = 0x08069790 - 0x08051000; KEEP(*(.host.Cmd_Argv))
    . = 0x08069c30 - 0x08051000; KEEP(*(.host.Cmd_AddCommand))
    . = 0x0806c450 - 0x08051000; KEEP(*(.host.Com_Printf))
    . = 0x08071e40 - 0x08051000; KEEP(*(.host.Cvar_Get))
    . = 0x0807cf80 - 0x08051000; KEEP(*(.host.MSG_WriteByte))
    . = 0x0807cfb0 - 0x08051000; KEEP(*(.host.MSG_WriteShort))
    . = 0x0807cfe0 - 0x08051000; KEEP(*(.host.MSG_WriteLong))
    . = 0x0807d860 - 0x08051000; KEEP(*(.host.MSG_WriteDeltaEntity))
    . = 0x0807e8a0 - 0x08051000; KEEP(*(.host.MSG_WriteBigString))
    . = 0x0807f7d0 - 0x08051000; KEEP(*(.host.MSG_Init))
    . = 0x08087680 - 0x08051000; KEEP(*(.host.VM_Call))
    . = 0x0808f6a0 - 0x08051000; KEEP(*(.host.Info_ValueForKey))
  } =0xcccccccc
}
INSERT BEFORE .text;

SECTIONS
{
  .host_bss 0x0880a000 (NOLOAD) :
  {
    . = 0x0880a420 - 0x0880a000; KEEP(*(.bss.host_sv))
    . = 0x08874ba0 - 0x0880a000; KEEP(*(.bss.host_svs))
  }
}
INSERT AFTER .bss;
