# Writes the demo's version configuration: its digest, the address of its
# setjmp routine from the link map, where its saved games live and its FM
# driver to recompile.
file(SHA256 ${EXE} digest)
function(symbol name var)
  file(STRINGS ${MAP} lines REGEX " ${name}$")
  list(GET lines 0 line)
  string(REGEX MATCH "^[0-9a-fA-F]+" address ${line})
  set(${var} ${address} PARENT_SCOPE)
endfunction()
symbol(demo_setjmp setjmp)
symbol(demo_longjmp longjmp)
symbol(deep deep)
file(WRITE ${OUT} "{
  \"sha256\": \"${digest}\",
  \"delta\": 0,
  \"setjmp\": \"0x${setjmp}\",
  \"noreturn\": [\"0x${longjmp}\", \"0x${deep}\"],
  \"music_drivers\": [\"DEMOFM.MDI\"],
  \"user_data\": {\"dir\": \"Demo\", \"save\": \"SAVE\", \"save_from\": [\"SAVE\"], \"files\": [], \"save_defaults\": {}}
}
")
