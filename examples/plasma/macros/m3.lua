-- Pierce and start a cut, from the cut chart row the program selected
-- ((@BX#-CUT PROC=.. MAT=.. THK=..) before the first M3): the torch goes to
-- the pierce height, fires, waits the pierce delay for the arc to blow
-- through, drops to the cut height and hands Z to the torch height control.
-- It leaves the row's kerf and cut speed in #<_cut_kerf> and #<_cut_feed>
-- for the cut's compensation and feed.
--
-- Register it reads (created with its default the first time):
--   shop/PlungeFeed   feed from the pierce height to the cut height (mm/min)

local plunge = bx.reg_find("shop/PlungeFeed") or bx.reg_create("shop/PlungeFeed", "Pierce to cut height feed (mm/min)", true)
if bx.reg_get(plunge) <= 0 then
  bx.reg_set(plunge, 600)
end

local function cut_param(name)
  return bx.reg_get(bx.reg_find("core/PlasmaCutParam/" .. name))
end

function m3(p, q, r, l)
  local pierce_height = cut_param("PierceHeight")
  local cut_height = cut_param("CutHeight")
  if cut_height <= 0 or pierce_height <= 0 then
    bx.fail("no cut chart row for this cut - post (@BX#-CUT PROC=.. MAT=.. THK=..) with a row in the chart, "
            .. "or CUTH= and PIERCEH= for the heights")
  end
  bx.exec_line(string.format("#<_cut_kerf> = %.4f", cut_param("Kerf")))
  bx.exec_line(string.format("#<_cut_feed> = %.1f", cut_param("CutSpeed")))
  bx.exec_line(string.format("G90 G0 Z%.3f", pierce_height))
  bx.exec_line("M3") -- the torch fires
  bx.exec_line(string.format("G4 P%.3f", cut_param("PierceDelay")))
  bx.exec_line(string.format("G1 Z%.3f F%.0f", cut_height, bx.reg_get(plunge)))
  bx.exec_line("(@BX#-THC STATE=ON)")
end
