# The command prefix that runs a test under a virtual display of its own. Each call gets its own
# first display number (xvfb-run -a goes up from there), so tests started together never both
# pick the lowest free number and race for it. The server does not reset when its last client
# leaves: a program started right after another ended would otherwise find it mid-reset.
find_program(VELQ_XVFB_RUN xvfb-run REQUIRED)
set_property(GLOBAL PROPERTY velq_next_display 100)
function(velq_virtual_display out)
  get_property(first GLOBAL PROPERTY velq_next_display)
  math(EXPR next "${first} + 20")
  set_property(GLOBAL PROPERTY velq_next_display ${next})
  set(${out} ${VELQ_XVFB_RUN} -a -n ${first} -s "-screen 0 1280x800x24 -noreset" PARENT_SCOPE)
endfunction()
