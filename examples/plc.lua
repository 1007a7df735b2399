-- The example machine's PLC script. A host loads it once with the machine
-- and scans it every 20 ms beside the programs it runs: bxrun runs the
-- plc.lua that lies beside the machine file.
--
-- It keeps an hour meter of the control: shop/OnlineSeconds, the time the
-- controller has been online, counted a scan period at a time. Where the
-- E-Stop input is bound to a point of the card (once the card is online),
-- pressing it stops the machine.

function PLC_Script_Init()
  online_seconds = bx.reg_create("shop/OnlineSeconds", "Time the controller was online (s)")
  period_s = bx.reg_get(bx.reg_find("core/plc/PeriodMs")) / 1000
  if bx.io_has_signal(bx.ISIG_ESTOP) then
    bx.on_rising(bx.ISIG_ESTOP, function()
      bx.estop("E-stop input pressed")
    end)
  end
end

function PLC_Script_Scan()
  if bx.controller_online() then
    bx.reg_set(online_seconds, bx.reg_get(online_seconds) + period_s)
  end
end
