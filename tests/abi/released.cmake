# SPDX-License-Identifier: MIT
# tavik_read_released(GLOB OUT): the names the released ABI holds, as
# NAME@NODE, from the abidw dumps GLOB matches (the names are the same for
# every architecture, so each appears once). Sets OUT in the caller's scope.
function(tavik_read_released glob out)
    file(GLOB dumps ${glob})
    set(released "")
    foreach(dump IN LISTS dumps)
        file(STRINGS ${dump} symbols REGEX "<elf-symbol name='[^']*'.* version='")
        foreach(line IN LISTS symbols)
            string(REGEX REPLACE ".*<elf-symbol name='([^']*)'.* version='([^']*)'.*" "\\1@\\2" symbol "${line}")
            list(APPEND released ${symbol})
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES released)
    set(${out} ${released} PARENT_SCOPE)
endfunction()
