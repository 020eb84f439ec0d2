// Leiden community detection at one resolution: local moving with a queue, greedy refinement,
// aggregation, and relabelling of small communities from the neighbour table. Plain C++ without
// Python; the caller supplies the interruption check and the progress printer.
//
// The check is called as `check()` at the fixed check points below, and as `check.tick()` once per
// 2^10 node visits in every phase, for a caller that must look for an interruption more often.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace olmar::marobe {

using randint_fn = unsigned int (*)(const unsigned int, unsigned long long*);

// A compressed cell graph whose indices lie below num_nodes (checked by the caller).
template <class I>
struct Graph {
    const float* data;
    const I* indices;
    const I* indptr;
    uint32_t num_nodes;
};

// Outcome of relabelling: the cluster count, or a flag for a malformed neighbour table.
struct Outcome {
    uint32_t num_final_communities = 0;
    bool too_large = false;
    bool self_neighbors = false;
};

// A message for the caller to raise as ValueError or TypeError.
struct LeidenError {
    bool type_error;
    std::string message;
};

// Every node v of a level is evaluated against the interruption check once per 2^17 visits.
inline constexpr uint32_t check_mask = 0x1ffff;
inline constexpr uint32_t tick_mask = 0x3ff;

template <class I, class Check, class Print>
class Leiden {
public:
    // `final_communities` has room for every cell; `suffix` ends both ValueError messages.
    Leiden(Graph<I> graph, uint32_t* final_communities, float resolution, unsigned long long state,
           randint_fn randint, Check& check, Print& print, bool verbose, std::string suffix)
        : input_(graph), n_(graph.num_nodes), final_(final_communities), resolution_(resolution), state_(state),
          randint_(randint), check_(check), print_(print), verbose_(verbose), suffix_(std::move(suffix)) {}

    // Runs the level loop and the relabelling. Throws LeidenError, or whatever the check or the
    // printer throws.
    Outcome run(const uint32_t* neighbors, bool has_neighbors, uint64_t k, uint32_t min_cluster_size) {
        // Allocates the per-node arrays, starts every cell in its own community and computes
        // degrees; everything after depends on these buffers.
        setup();
        // Level 0 works on the caller's graph. Later levels work on the aggregated graph that
        // aggregate returns, which lives in set_a_ or set_b_.
        Graph<I> current = input_;
        uint32_t level = 0;
        for (;;) {
            if (verbose_)
                print_("Marobe iteration " + grouped(level) + ", move phase: " + grouped(current.num_nodes) +
                       " nodes");
            // With zero nodes at level 0 the loop ends with level still 0, so the error below is
            // thrown.
            if (current.num_nodes == 0) break;
            // Reshuffling each level matters because refine and aggregate reuse node_order_ as
            // scratch.
            shuffle(current.num_nodes);
            // A level whose first pass moves no node ends the loop without refining, so the graph
            // from the previous aggregation is the final one.
            if (!local_moving(current, level)) break;
            if (verbose_) print_("Marobe iteration " + grouped(level) + ", refinement");
            const uint32_t num_refined = refine(current, level);
            if (verbose_) print_("Marobe iteration " + grouped(level) + ", aggregation");
            current = aggregate(current, level, num_refined);
            ++level;
        }
        // Level 0 here means the first pass of local moving moved nothing.
        if (level == 0)
            throw LeidenError{false, std::string("every cell ended up in a cluster by itself") +
                                         (resolution_ > 1.0f ? "; consider decreasing resolution" : "") + suffix_};
        // Reached only after at least one aggregation, so refined_buffer_ has been sized to n_ for
        // relabel's scratch use.
        return relabel(neighbors, has_neighbors, k, min_cluster_size);
    }

private:
    // Inserts a comma before every group of three digits counted from the right. For 1234567, m is
    // 7, so commas go before indices 1 and 4, giving "1,234,567".
    static std::string grouped(uint64_t v) {
        std::string digits = std::to_string(v), out;
        const int m = static_cast<int>(digits.size());
        for (int i = 0; i < m; ++i) {
            if (i > 0 && (m - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    }

    void setup() {
        const uint64_t n = n_;
        communities_.resize(n);
        weighted_degrees_.resize(n);
        community_weights_.resize(n);
        refined_weights_.resize(n);
        node_to_community_weights_.assign(n, 0.0);
        node_order_.resize(n);
        // Smears the highest set bit down to make v all ones, so v + 1 is the smallest power of
        // two strictly above n_. For 5 that is 8; for 8 it is 16. The bitset keeps each node in
        // the queue at most once, so the ring of more than n_ slots never overwrites a pending
        // entry.
        uint32_t v = n_;
        v |= v >> 1;
        v |= v >> 2;
        v |= v >> 4;
        v |= v >> 8;
        v |= v >> 16;
        // The sum is done in 64 bits because v can be 0xffffffff, where v + 1 would overflow 32
        // bits.
        const uint64_t queue_size = uint64_t{v} + 1;
        queue_.resize(queue_size);
        queue_mask_ = static_cast<uint32_t>(queue_size - 1);
        // One bit per node, rounded up to whole 64-bit words. It starts clear, and local moving
        // and refine leave it clear when they finish.
        bitset_.assign((n + 63) / 64, 0);
        refined_ = final_;  // level 0 refines straight into the caller's output
        total_weighted_degree_ = 0.0;
        for (uint32_t row = 0; row < n_; ++row) {
            double sum = 0.0;
            for (I j = input_.indptr[row]; j < input_.indptr[row + 1]; ++j) sum += static_cast<double>(input_.data[j]);
            communities_[row] = row;
            weighted_degrees_[row] = community_weights_[row] = sum;
            total_weighted_degree_ += sum;
            if ((row & tick_mask) == tick_mask) check_.tick();
        }
        // Gains below are compared in units of edge weight, so the resolution is divided by the
        // total degree once here.
        scaled_resolution_ = static_cast<double>(resolution_) / total_weighted_degree_;
    }

    void shuffle(uint32_t num_nodes) {
        uint32_t* order = node_order_.data();
        for (uint32_t m = 0; m < num_nodes; ++m) {
            // Slot m takes the value at r and slot r takes m. With each r in [0, m], this builds a
            // permutation of 0..num_nodes-1 from scratch, whatever node_order_ held before.
            const uint32_t r = randint_(m + 1, &state_);
            order[m] = order[r];
            order[r] = m;
            if ((m & tick_mask) == tick_mask) check_.tick();
        }
    }

    // The row of v, without its self-loop from level 1 on (aggregated rows store it first).
    static void row_of(const Graph<I>& g, uint32_t v, uint32_t level, I& start, I& end) {
        start = g.indptr[v];
        end = g.indptr[v + 1];
        // aggregate writes a node's self-loop as the first entry of its row, and only when that
        // weight is non-zero. Hence the check on the first index only. At level 0 an input
        // self-loop is kept in the row.
        if (level > 0 && start < end && static_cast<uint32_t>(g.indices[start]) == v) ++start;
    }

    bool test_bit(uint32_t v) const { return (bitset_[v >> 6] >> (v & 63)) & 1; }
    void set_bit(uint32_t v) { bitset_[v >> 6] |= uint64_t{1} << (v & 63); }
    void clear_bit(uint32_t v) { bitset_[v >> 6] &= ~(uint64_t{1} << (v & 63)); }

    // Moves v to the neighbouring community of largest gain if it beats staying; queues the
    // neighbours a move may affect. Returns whether v moved.
    bool evaluate(const Graph<I>& g, uint32_t v, uint32_t level) {
        // acc is keyed by community and must be all zero on entry. Every entry touched here is
        // reset before returning.
        double* acc = node_to_community_weights_.data();
        uint32_t* comm = communities_.data();
        double* cw = community_weights_.data();
        const double k = weighted_degrees_[v];
        const uint32_t c = comm[v];
        const double K = cw[c];
        I start, end;
        row_of(g, v, level, start, end);
        // Sums the weight from v to each neighbouring community. An entry may be repeated when
        // several neighbours share a community.
        for (I j = start; j < end; ++j) acc[comm[g.indices[j]]] += static_cast<double>(g.data[j]);
        const double w = acc[c];
        acc[c] = 0.0;
        const double s = scaled_resolution_ * k;
        // base_delta is w + s*(k - K), the gain of staying in c once v's own degree is taken out
        // of K. For example, with resolution 1, total degree 10, k = 2, K = 5 and w = 1: s is 0.2,
        // so base_delta is 1 - 0.6 = 0.4.
        const double base_delta = std::fma(s, k - K, w);
        // A node with no edges besides its self-loop never moves. acc[c] has already been cleared
        // by this point.
        if (start == end) return false;
        double best = base_delta;
        uint32_t new_community = c;
        for (I j = start; j < end; ++j) {
            const uint32_t other = comm[g.indices[j]];
            const double x = acc[other];
            // acc[c] was zeroed above, so the current community is skipped. Each other community
            // is scored once, because its entry is cleared on first read. Continuing the example,
            // x = 2 with cw = 3 scores 2 - 0.6 = 1.4, which beats 0.4.
            if (x > 0) {
                acc[other] = 0.0;
                const double delta = std::fma(-s, cw[other], x);
                if (delta > best) {
                    best = delta;
                    new_community = other;
                }
            }
        }
        // A tie or a NaN keeps v where it is.
        if (!(best > base_delta)) return false;
        comm[v] = new_community;
        cw[new_community] += k;
        cw[c] -= k;
        for (I j = start; j < end; ++j) {
            const uint32_t u = static_cast<uint32_t>(g.indices[j]);
            // Neighbours already in the new community are not queued. The bit stops a node being
            // queued twice before it is dequeued.
            if (comm[u] != new_community && !test_bit(u)) {
                set_bit(u);
                queue_[queue_tail_ & queue_mask_] = u;
                ++queue_tail_;
            }
        }
        return true;
    }

    bool local_moving(const Graph<I>& g, uint32_t level) {
        bool any_moved = false;
        // Head and tail are unsigned 32-bit counters that may wrap. Masking with a power-of-two
        // size below 2^32 still indexes correctly.
        queue_head_ = queue_tail_ = 0;
        for (uint32_t i = 0; i < g.num_nodes; ++i) {
            if (evaluate(g, node_order_[i], level)) any_moved = true;
            if ((i & check_mask) == check_mask) check_();
            else if ((i & tick_mask) == tick_mask) check_.tick();
        }
        // If nothing moved, nothing was queued, so the queue and the bitset are already empty.
        if (!any_moved) return false;
        while (queue_head_ != queue_tail_) {
            const uint32_t v = queue_[queue_head_ & queue_mask_];
            // The bit is cleared before re-evaluation, so a later move of a neighbour can queue v
            // again.
            clear_bit(v);
            ++queue_head_;
            evaluate(g, v, level);
            if ((queue_head_ & check_mask) == check_mask) check_();
            else if ((queue_head_ & tick_mask) == tick_mask) check_.tick();
        }
        return true;
    }

    // Greedy refinement inside communities, then contiguous numbering and the next level's node
    // attributes. A node is still alone when its refined weight equals its degree and no node
    // has joined it (the bitset marks joined representatives, the queue being empty here):
    // a joined representative never moves, so every member's label is numbered.
    uint32_t refine(const Graph<I>& g, uint32_t level) {
        // refined_ is the caller's final_ at level 0 and refined_buffer_ afterwards. queue_ and
        // node_order_ are borrowed as the two numbering maps, since both hold at least nn entries.
        const uint32_t nn = g.num_nodes;
        uint32_t* refined = refined_;
        double* rw = refined_weights_.data();
        double* acc = node_to_community_weights_.data();
        const uint32_t* comm = communities_.data();
        uint32_t* original_to_contiguous = queue_.data();
        uint32_t* contiguous_to_original = node_order_.data();
        for (uint32_t v = 0; v < nn; ++v) {
            // Each node starts as its own refined community, whose weight is its degree.
            refined[v] = v;
            rw[v] = weighted_degrees_[v];
        }
        uint32_t num_refined = 0;
        for (uint32_t v = 0; v < nn; ++v) {
            bool numbered = true;
            if (rw[v] == weighted_degrees_[v] && !test_bit(v)) {
                const uint32_t community = comm[v];
                I start, end;
                row_of(g, v, level, start, end);
                if (start < end) {
                    // Here acc is keyed by refined community, not by community.
                    for (I j = start; j < end; ++j) acc[refined[g.indices[j]]] += static_cast<double>(g.data[j]);
                    const double s = scaled_resolution_ * weighted_degrees_[v];
                    // best starts at zero, so v merges only for a strictly positive gain. The gain
                    // for target r is x - s*rw[r].
                    double best = 0.0;
                    uint32_t target = v;
                    for (I j = start; j < end; ++j) {
                        const uint32_t u = static_cast<uint32_t>(g.indices[j]);
                        const uint32_t r = refined[u];
                        const double x = acc[r];
                        if (x > 0) {
                            acc[r] = 0.0;
                            // Only refined communities inside v's own community qualify, but
                            // acc[r] is cleared for every neighbour so acc stays zero.
                            if (comm[u] == community) {
                                const double delta = std::fma(-s, rw[r], x);
                                if (delta > best) {
                                    best = delta;
                                    target = r;
                                }
                            }
                        }
                    }
                    if (best > 0) {
                        refined[v] = target;
                        rw[target] += weighted_degrees_[v];
                        // The bit marks target as joined. This also covers a zero-degree joiner
                        // that would leave rw[target] equal to its degree.
                        set_bit(target);
                        numbered = false;
                    }
                }
            }
            if (numbered) {
                // Nodes are numbered in increasing order, so contiguous_to_original is increasing.
                original_to_contiguous[v] = num_refined;
                contiguous_to_original[num_refined] = v;
                ++num_refined;
            }
            if ((v & check_mask) == check_mask) check_();
            else if ((v & tick_mask) == tick_mask) check_.tick();
        }
        // Clears the join marks so the next level's queue starts with no bits set.
        std::fill(bitset_.begin(), bitset_.end(), uint64_t{0});
        if (community_node_indptr_.size() < uint64_t{num_refined} + 1)  // at level 0; later levels need less
            community_node_indptr_.resize(uint64_t{num_refined} + 1);
        uint32_t* groups = community_node_indptr_.data();
        std::fill(groups, groups + num_refined, 0u);
        for (uint32_t v = 0; v < nn; ++v) {
            // Maps each node's representative to its contiguous number and counts each refined
            // community's members.
            refined[v] = original_to_contiguous[refined[v]];
            ++groups[refined[v]];
        }
        // This compacts in place: the source index item is never below R and only grows with R, so
        // no entry is overwritten before it is read. community_weights_ needs no change because
        // community ids and their weight totals are unchanged.
        for (uint32_t R = 0; R < num_refined; ++R) {
            const uint32_t item = contiguous_to_original[R];
            communities_[R] = communities_[item];
            weighted_degrees_[R] = rw[item];
        }
        return num_refined;
    }

    struct GraphBuffers {
        std::vector<float> data;
        std::vector<I> indices, indptr;
    };

    // Builds the next level's graph, with one node per refined community and summed edge weights.
    Graph<I> aggregate(const Graph<I>& g, uint32_t level, uint32_t num_refined) {
        const uint32_t nn = g.num_nodes;
        const uint32_t* refined = refined_;
        // final_ holds each cell's node at this level. At level 0 refine already wrote into final_
        // directly.
        if (level > 0)
            for (uint32_t cell = 0; cell < n_; ++cell) final_[cell] = refined[final_[cell]];
        uint32_t* groups = community_node_indptr_.data();
        uint32_t* community_nodes = node_order_.data();
        // This is a counting sort. Prefix sums give the end of each group, and the backward fill
        // decrements them to the starts. For counts {2, 1}, groups becomes {0, 2, 3}, with members
        // in increasing node order.
        for (uint32_t R = 1; R < num_refined; ++R) groups[R] += groups[R - 1];
        groups[num_refined] = nn;
        for (uint32_t v = nn; v-- > 0;) community_nodes[--groups[refined[v]]] = v;

        // At level 1 and later, g points into the set built one level earlier, so the output
        // alternates between sets to avoid overwriting the rows being read.
        GraphBuffers& out = (level % 2 == 0) ? set_a_ : set_b_;
        // Each output entry merges at least one input entry, and there can be at most one entry
        // per pair of refined nodes, which gives the two bounds.
        const uint64_t entries = std::min<uint64_t>(static_cast<uint64_t>(g.indptr[nn]),
                                                    uint64_t{num_refined} * num_refined);
        if (out.data.size() < entries) {  // the first use of this set; later graphs are smaller
            out.data.resize(entries);
            out.indices.resize(entries);
        }
        if (out.indptr.size() < uint64_t{num_refined} + 1) out.indptr.resize(uint64_t{num_refined} + 1);
        float* next_data = out.data.data();
        I* next_indices = out.indices.data();
        I* next_indptr = out.indptr.data();
        double* acc = node_to_community_weights_.data();
        uint32_t* touched = queue_.data();
        next_indptr[0] = 0;
        uint64_t written = 0;
        for (uint32_t R = 0; R < num_refined; ++R) {
            uint32_t num_touched = 0;
            for (uint32_t p = groups[R]; p < groups[R + 1]; ++p) {
                const uint32_t v = community_nodes[p];
                I start = g.indptr[v];
                const I end = g.indptr[v + 1];
                if ((p & tick_mask) == tick_mask) check_.tick();
                if (level > 0 && start < end && static_cast<uint32_t>(g.indices[start]) == v) {
                    // The stored self-loop is half the internal weight, so it is doubled here to
                    // match the internal edges, which are summed once from each endpoint. The
                    // product is halved again below.
                    acc[R] += 2.0 * static_cast<double>(g.data[start]);
                    ++start;
                }
                for (I j = start; j < end; ++j) {
                    const uint32_t t = refined[g.indices[j]];
                    // R itself is written first as the self-loop, never from the touched list.
                    if (t != R && acc[t] == 0.0) touched[num_touched++] = t;
                    acc[t] += static_cast<double>(g.data[j]);
                }
            }
            const double self = acc[R] * 0.5;
            acc[R] = 0.0;
            // A zero self-loop is left out, so the row then starts with another node.
            if (self != 0.0) {
                next_data[written] = static_cast<float>(self);
                next_indices[written] = static_cast<I>(R);
                ++written;
            }
            for (uint32_t q = 0; q < num_touched; ++q) {
                const uint32_t t = touched[q];
                next_data[written] = static_cast<float>(acc[t]);
                next_indices[written] = static_cast<I>(t);
                acc[t] = 0.0;
                ++written;
            }
            next_indptr[R + 1] = static_cast<I>(written);
        }
        // After level 0, final_ holds each cell's composed node index, and refinement moves to a
        // buffer of its own.
        if (level == 0) {
            refined_buffer_.resize(n_);
            refined_ = refined_buffer_.data();
        }
        return Graph<I>{next_data, next_indices, next_indptr, num_refined};
    }

    Outcome relabel(const uint32_t* neighbors, bool has_neighbors, uint64_t k, uint32_t min_cluster_size) {
        Outcome out;
        // This scratch reuses node_order_ (n_ entries), queue_ (more than n_) and refined_buffer_
        // (n_, sized by the level-0 aggregation).
        uint32_t* community_sizes = node_order_.data();
        uint32_t* original_to_contiguous = queue_.data();
        uint32_t* contiguous_sizes = refined_buffer_.data();
        // final_ held each cell's node at the last level; communities_ maps that node to its
        // community.
        for (uint32_t cell = 0; cell < n_; ++cell) final_[cell] = communities_[final_[cell]];
        std::fill(community_sizes, community_sizes + n_, 0u);
        for (uint32_t cell = 0; cell < n_; ++cell) ++community_sizes[final_[cell]];
        uint32_t count = 0;
        // Communities of at least min_cluster_size get labels 0, 1, … in order of community id.
        // The rest are reassigned below.
        for (uint32_t c = 0; c < n_; ++c)
            if (community_sizes[c] >= min_cluster_size) {
                original_to_contiguous[c] = count;
                contiguous_sizes[count] = community_sizes[c];
                ++count;
            }
        out.num_final_communities = count;
        for (uint32_t j = 0; j < n_; ++j) {
            const uint32_t c = final_[j];
            if (community_sizes[c] >= min_cluster_size) {
                final_[j] = original_to_contiguous[c];
                continue;
            }
            if (!has_neighbors) throw LeidenError{true, "'NoneType' is not iterable"};
            // Row j of the neighbour table has k entries. The 64-bit product avoids overflow for
            // large j * k.
            const uint32_t* row = neighbors + uint64_t{j} * k;
            bool done = false;
            for (uint64_t e = 0; e < k && !done; ++e) {
                const uint32_t neighbor = row[e];
                if (neighbor >= n_) {
                    out.too_large = true;
                    // Returns at once with the flag set, leaving final_ only partly relabelled.
                    return out;
                }
                if (neighbor == j) {
                    out.self_neighbors = true;
                    return out;
                }
                // A later cell still holds its community id, so it is checked through
                // community_sizes.
                if (neighbor > j) {
                    const uint32_t nc = final_[neighbor];
                    if (community_sizes[nc] >= min_cluster_size) {
                        final_[j] = original_to_contiguous[nc];
                        done = true;
                    }
                } else {
                    // An earlier cell already holds a contiguous label, so it is checked through
                    // contiguous_sizes.
                    const uint32_t label = final_[neighbor];
                    if (contiguous_sizes[label] >= min_cluster_size) {
                        final_[j] = label;
                        done = true;
                    }
                }
            }
            // Reached when none of the k neighbours had a qualifying label. The first qualifying
            // neighbour in row order wins.
            if (!done)
                throw LeidenError{false, "cell " + std::to_string(j) + " and all of its " + grouped(k) +
                                             " nearest neighbors are in clusters smaller than min_cluster_size (" +
                                             grouped(min_cluster_size) +
                                             "), so it cannot be assigned a cluster label; consider decreasing "
                                             "min_cluster_size" +
                                             (resolution_ > 1.0f ? " and/or resolution" : "") + suffix_};
        }
        return out;
    }

    Graph<I> input_;
    uint32_t n_;
    // Caller's output, one entry per cell. It is the level-0 refinement target, then the
    // cell-to-node map, and finally the cluster label.
    uint32_t* final_;
    float resolution_;
    // Random state that randint_ advances through the pointer it is given.
    unsigned long long state_;
    randint_fn randint_;
    Check& check_;
    Print& print_;
    bool verbose_;
    std::string suffix_;

    // scaled_resolution_ is resolution_ divided by total_weighted_degree_, which is set once in
    // setup.
    double total_weighted_degree_ = 0.0, scaled_resolution_ = 0.0;
    // node_order_ is the shuffle order, refine's contiguous_to_original, aggregate's member list
    // and relabel's community sizes. queue_ is also refine's original_to_contiguous and
    // aggregate's touched list.
    std::vector<uint32_t> communities_, node_order_, queue_, community_node_indptr_, refined_buffer_;
    std::vector<double> weighted_degrees_, community_weights_, refined_weights_, node_to_community_weights_;
    std::vector<uint64_t> bitset_;
    uint32_t* refined_ = nullptr;
    // queue_mask_ is the ring size minus one. The head and tail count pushes and pops and are
    // masked on each access.
    uint32_t queue_mask_ = 0, queue_head_ = 0, queue_tail_ = 0;
    GraphBuffers set_a_, set_b_;
};

}  // namespace olmar::marobe
