"""What the Quillora server and the torvane2 dialect support, for SQLAlchemy's compliance suite.

SuiteRequirements leaves closed every feature that not all databases have; the ones the server has are opened
here. What stays closed is listed, with the reason, in the README.
"""

from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements

_OPEN = (
    "create_table", "create_temp_table_as", "table_ddl_if_exists", "index_ddl_if_exists", "uuid_data_type",
    "foreign_keys", "table_value_constructor", "standard_cursor_sql", "deferrable_fks", "queue_pool",
    "repeated_remote_col_foreign_keys", "foreign_key_ddl", "nullable_booleans", "standalone_binds", "except_",
    "window_functions", "window_range", "window_range_numeric", "window_range_non_numeric", "ctes",
    "ctes_with_update_delete", "ctes_with_values", "ctes_on_dml", "autoincrement_insert", "tuple_in_w_empty",
    "views", "schemas", "foreign_key_constraint_name_reflection", "implicit_default_schema",
    "default_schema_name_switch", "server_side_cursors", "temp_table_comment_reflection", "comment_reflection",
    "comment_reflection_full_unicode", "constraint_comment_reflection", "column_collation_reflection",
    "view_column_reflection", "foreign_key_constraint_option_reflection_ondelete",
    "fk_constraint_option_reflection_ondelete_restrict", "fk_constraint_option_reflection_ondelete_noaction",
    "foreign_key_constraint_option_reflection_onupdate", "fk_constraint_option_reflection_onupdate_restrict",
    "temp_table_names", "has_temp_table", "temporary_tables", "create_or_replace_view",
    "index_reflects_included_columns", "indexes_with_ascdesc", "indexes_check_column_order",
    "indexes_with_expressions", "reflect_indexes_with_expressions", "unique_constraint_reflection",
    "check_constraint_reflection", "duplicate_key_raises_integrity_error", "unicode_data_no_special_types",
    "symbol_names_w_double_quote", "datetime_literals", "datetime", "time_timezone", "date_implicit_bound",
    "timestamp_microseconds_implicit_bound", "date", "time", "isolation_level", "get_isolation_level_values",
    "json_type", "json_array_indexes", "precision_numerics_general", "precision_numerics_enotation_large",
    "cast_precision_numerics_many_significant_digits", "expression_server_defaults", "implicit_decimal_binds",
    "recursive_fk_cascade", "infinity_floats", "precision_generic_float_type", "update_from", "delete_from",
    "update_where_target_in_subquery", "percent_schema_names", "order_by_col_from_union", "unicode_connections",
    "computed_columns_default_persisted", "computed_columns_reflect_persisted", "supports_distinct_on",
    "supports_is_distinct_from", "identity_columns_standard", "regexp_match", "regexp_replace", "fetch_first",
    "fetch_ties", "fetch_no_order_by", "fetch_offset_with_options", "fetch_expression",
    "autoincrement_without_sequence", "materialized_views", "supports_bitwise_or", "supports_bitwise_and",
    "supports_bitwise_not", "supports_bitwise_xor", "supports_bitwise_shift", "aggregate_order_by", "array_type",
    "autocommit", "boolean_col_expressions", "computed_columns_stored", "create_table_as",
    "cross_schema_fk_reflection", "date_historic", "datetime_historic", "datetime_interval", "datetime_timezone",
    "identity_columns", "inline_check_constraint_reflection", "intersect", "mod_operator_as_percent_sign",
    "nullsordering", "order_by_label_with_expression", "precision_numerics_enotation_small",
    "precision_numerics_many_significant_digits", "precision_numerics_retains_significant_digits",
    "reflect_table_options", "reflects_pk_names", "reflect_tables_no_columns", "savepoints",
    "schema_create_delete", "server_defaults", "temporary_views", "timestamp_microseconds", "tuple_in",
    "unicode_ddl", "unique_constraints_reflect_as_index",
)


class Requirements(SuiteRequirements):
    pass


for _name in _OPEN:
    setattr(Requirements, _name, property(lambda self: exclusions.open()))
