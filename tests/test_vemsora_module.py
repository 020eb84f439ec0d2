"""vemsora's module frame: the functions, their order and their signature tables."""

import pytest

# Function name -> number of variants, in the order in which the module creates them.
FUNCTIONS = {
    "cast": 36,
    "check_bounds_only": 2,
    "check_bounds_and_negative_indices": 2,
    "check_bounds_and_wrap_around": 2,
    "csr_has_canonical_format": 2,
    "csr_has_sorted_indices": 2,
    "csr_sort_indices": 4,
    "get_csr_submatrix1": 2,
    "get_csr_submatrix1_check": 2,
    "get_csr_submatrix1_sorted": 2,
    "get_csr_submatrix2": 4,
    "get_csr_submatrix2_sorted": 4,
    "csr_row_index": 16,
    "csr_row_index_check": 16,
    "csr_row_slice": 4,
    "csr_row_slice_check": 4,
    "csr_column_index1": 8,
    "csr_column_index2": 4,
    "csr_outer_index1": 32,
    "csr_outer_index2": 16,
    "csr_sample_values": 192,
    "csr_sample_values_canonical": 64,
    "csr_sample_values_sorted": 192,
    "csr_tocsc": 4,
    "csr_eliminate_zeros": 12,
    "wrap_around": 2,
}


def test_the_table_above_adds_up_to_the_module_total():
    assert len(FUNCTIONS) == 26
    assert sum(FUNCTIONS.values()) == 630


def test_functions_exist_in_creation_order_with_their_variant_counts(load):
    v = load("vemsora")
    present = [name for name in vars(v) if name in FUNCTIONS]
    # All 26 stand in the module namespace in creation order, 630 variants in all.
    assert present == list(FUNCTIONS)
    for name in present:
        assert len(getattr(v, name).__signatures__) == FUNCTIONS[name], name
    assert sum(len(getattr(v, name).__signatures__) for name in present) == 630


def test_module_registers_under_its_level_and_has_an_empty_test_dict(load, level):
    import sys

    v = load("vemsora")
    assert sys.modules[f"olmar.{level}.vemsora"] is v
    assert v.__test__ == {}
