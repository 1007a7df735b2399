-- Tool change: stop the spindle, lift Z to the change height, ask the
-- operator for the new tool, and take it as the tool in the spindle.
--
-- Registers it uses (created with defaults the first time):
--   shop/ToolChangeZ   machine Z of the change position (mm)
--   shop/ToolChanges   count of changes made

local change_z = bx.reg_find("shop/ToolChangeZ") or bx.reg_create("shop/ToolChangeZ", "Tool change height (mm)", true)
local changes = bx.reg_find("shop/ToolChanges") or bx.reg_create("shop/ToolChanges", "Tool changes made", true)

function m6(p, q, r, l)
  local wanted = bx.tool_get_selected()
  local current = bx.tool_get_current()
  if wanted == current then
    return
  end
  if wanted < 0 then
    bx.fail("no tool selected - program a T word before M6")
  end

  bx.exec_line("M5")
  bx.exec_line(string.format("G53 G0 Z%.4f", bx.reg_get(change_z)))
  if not bx.cntl_wait_for_stop() then
    bx.fail("the move to the tool change height did not finish")
  end

  if not bx.msgbox(string.format("Change to tool T%d, then press OK", wanted)) then
    bx.fail("tool change to T" .. wanted .. " cancelled by the operator")
  end

  bx.tool_set_current(wanted)
  bx.reg_set(changes, bx.reg_get(changes) + 1)
  print(string.format("tool T%d in the spindle", wanted))
end
