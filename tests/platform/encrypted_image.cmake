target_sources(platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/encrypted_image_test.cpp)
# libcrypto's own HMAC checks the prepared one.
target_link_libraries(platform_tests PRIVATE lib_encrypted_image test_support ${CRYPTO_STATIC} ${CMAKE_DL_LIBS})
target_compile_definitions(platform_tests PRIVATE
  ENCRYPTED_IMAGE_PY="${PROJECT_SOURCE_DIR}/tests/support/encrypted_image.py")
