-- A small PLC: the cycle-start button of a pendant (an input point) presses
-- the operator's cycle start, the E-stop input stops the machine, and a
-- work-lamp output follows whether the controller is online.
--
-- Points it expects (names of this example machine):
--   pendant/CycleStart   input
--   pendant/WorkLamp     output

function PLC_Script_Init()
  bx.on_rising("pendant/CycleStart", function()
    bx.cycle_start()
  end, { debounce_ms = 30 })

  bx.on_rising(bx.ISIG_ESTOP, function()
    bx.estop("E-stop input pressed")
  end)

  lamp_scans = bx.reg_create("shop/LampScans", "Scans with the work lamp on")
end

function PLC_Script_Scan()
  local online = bx.controller_online()
  bx.io_set_pin("pendant/WorkLamp", online)
  if online then
    bx.reg_set(lamp_scans, bx.reg_get(lamp_scans) + 1)
  end
end
