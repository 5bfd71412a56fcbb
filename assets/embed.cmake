# tendra_embed_file(INPUT OUTPUT SYMBOL)
# Generates OUTPUT, a C++ source that defines
#   extern const unsigned char SYMBOL[]; extern const std::size_t SYMBOL##Size;
# in namespace tendra from the bytes of INPUT, regenerated when INPUT changes.
set(TENDRA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(tendra_embed_file input output symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${TENDRA_EMBED_SCRIPT}
    DEPENDS ${input} ${TENDRA_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
