# Builds the one page from its sources: the template with its style sheets
# and scripts put in place of the @@STYLE@@ and @@SCRIPT@@ lines, in the
# order given. Called by the build as
#   cmake -DTEMPLATE=… -DSTYLES=a|b -DSCRIPTS=a|b -DOUTPUT=… -P assemble.cmake
string(REPLACE "|" ";" STYLES "${STYLES}")
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")

function(join_files out_var)
  set(joined "")
  foreach(file IN LISTS ARGN)
    file(READ "${file}" content)
    string(APPEND joined "${content}")
  endforeach()
  # One line break between the parts and none after the last.
  string(REGEX REPLACE "\n+$" "" joined "${joined}")
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

join_files(style ${STYLES})
join_files(script ${SCRIPTS})
file(READ "${TEMPLATE}" page)
string(REPLACE "@@STYLE@@" "${style}" page "${page}")
string(REPLACE "@@SCRIPT@@" "${script}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
