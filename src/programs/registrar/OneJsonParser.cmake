# Run as a script (cmake -DIMAGE=file -DNM=nm -P): fails when the image defines both the
# registrar's JSON document class and the messaging library's JSON routines, which share the
# name Messaging::JSONParser (one image holding both would break the one-definition rule).
execute_process(COMMAND ${NM} -C --defined-only ${IMAGE}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cannot list the symbols of ${IMAGE}")
endif()
string(FIND "${symbols}" "Messaging::JSONParser::ParseFromFile" class_at)
string(REGEX MATCH "Messaging::JSONParser::(InitJsonDocument|findDocumentField)" routines "${symbols}")
if(NOT class_at EQUAL -1 AND routines)
    message(FATAL_ERROR "${IMAGE} holds both the registrar's Messaging::JSONParser class and "
                        "the messaging library's Messaging::JSONParser routines")
endif()
