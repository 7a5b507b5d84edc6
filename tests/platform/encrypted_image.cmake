target_sources(platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/encrypted_image_test.cpp)
target_link_libraries(platform_tests PRIVATE encrypted_image test_support)
target_compile_definitions(platform_tests PRIVATE
  ENCRYPTED_IMAGE_PY="${PROJECT_SOURCE_DIR}/tests/support/encrypted_image.py")
