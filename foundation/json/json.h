// Small JSON tree: parse, typed member access, building objects, compact writing.
// Every function accepts null pointers and then fails or returns an empty result.
// All memory comes from malloc/free; a written text is released with
// json_free_serialized_string.
#ifndef FOUNDATION_JSON_JSON_H_
#define FOUNDATION_JSON_JSON_H_

#include <cstddef>

struct JSON_Value;
struct JSON_Object;
struct JSON_Array;

// Value types.
enum JSON_Value_Type : int {
  kJsonNull = 1,
  kJsonString = 2,
  kJsonNumber = 3,
  kJsonObject = 4,
  kJsonArray = 5,
  kJsonBoolean = 6,
};

// Limits of the tree.
inline constexpr int kJsonMaxNesting = 19;
inline constexpr size_t kJsonMaxObjectMembers = 960;
inline constexpr size_t kJsonMaxArrayItems = 122880;

struct JSON_Value {
  JSON_Value* parent;
  int type;
  union {
    char* string;
    double number;
    JSON_Object* object;
    JSON_Array* array;
    int boolean;
  } value;
};

struct JSON_Object {
  JSON_Value* wrapping_value;
  char** names;
  JSON_Value** values;
  size_t count;
  size_t capacity;
};

struct JSON_Array {
  JSON_Value* wrapping_value;
  JSON_Value** items;
  size_t count;
  size_t capacity;
};

// Reading.
JSON_Value* json_parse_string(const char* text);
JSON_Value* json_object_get_value(const JSON_Object* object, const char* name);
const char* json_object_get_string(const JSON_Object* object, const char* name);
double json_object_get_number(const JSON_Object* object, const char* name);
JSON_Object* json_object_get_object(const JSON_Object* object, const char* name);
JSON_Object* json_value_get_object(const JSON_Value* value);
int json_object_get_boolean(const JSON_Object* object, const char* name);
int json_object_has_value(const JSON_Object* object, const char* name);
int json_object_has_value_of_type(const JSON_Object* object, const char* name, int type);

// Plain accessors of a value and of container entries (-1, 0, null or empty on a mismatch).
int json_value_get_type(const JSON_Value* value);
const char* json_value_get_string(const JSON_Value* value);
double json_value_get_number(const JSON_Value* value);
int json_value_get_boolean(const JSON_Value* value);
JSON_Array* json_value_get_array(const JSON_Value* value);
size_t json_object_get_count(const JSON_Object* object);
const char* json_object_get_name(const JSON_Object* object, size_t index);
JSON_Value* json_object_get_value_at(const JSON_Object* object, size_t index);
size_t json_array_get_count(const JSON_Array* array);
JSON_Value* json_array_get_value(const JSON_Array* array, size_t index);

// Building.
JSON_Value* json_value_init_object();
JSON_Value* json_value_init_array();
JSON_Value* json_value_init_string(const char* text);
JSON_Value* json_value_init_number(double number);
JSON_Value* json_value_init_boolean(int boolean);
JSON_Value* json_value_init_null();
int json_object_set_value(JSON_Object* object, const char* name, JSON_Value* value);
int json_object_set_string(JSON_Object* object, const char* name, const char* text);
int json_object_add(JSON_Object* object, const char* name, JSON_Value* value);
int json_array_add(JSON_Array* array, JSON_Value* value);
void json_value_free(JSON_Value* value);

// Writing (compact text).
int json_serialize_to_buffer(const JSON_Value* value, char* buffer, size_t size);
char* json_serialize_to_string(const JSON_Value* value);
void json_free_serialized_string(char* text);

#endif  // FOUNDATION_JSON_JSON_H_
