-- End a cut: the torch height control gives Z back, the torch goes out and
-- rises to the retract height.
--
-- Register it reads (created with its default the first time):
--   core/PlasmaMachineParam/ThcRetractHeight   height above the plate after a cut (mm)

function m5(p, q, r, l)
  bx.exec_line("(@BX#-THC STATE=OFF)")
  bx.exec_line("M5") -- the torch goes out
  local retract = bx.reg_get(bx.reg_find("core/PlasmaMachineParam/ThcRetractHeight"))
  bx.exec_line(string.format("G90 G0 Z%.3f", math.max(retract, 3)))
end
