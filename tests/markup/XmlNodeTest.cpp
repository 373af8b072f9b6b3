/*
 * Checks the CXmlNode tree: construction from text or a record, the end-tag and closing tests, the
 * linking calls, deletion, navigation and the lazily made working variables. Dump and ExpectLinked
 * read a tree back, Dump as a bracketed string and ExpectLinked by checking parent, sibling and
 * LastChild links. RunRandomEdits applies thousands of random linking calls to a real tree and to
 * a plain Model of child vectors, then compares every list after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MarkupTestUtil.h"
#include "TextUtil.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

using markup_test::Add;

namespace {

// The children of `n` as "text[children],text..." using record texts.
std::string Dump(const CXmlNode* n) {
  // Recurses only into children that have children, so a root holding <p> with child Hi and then x
  // dumps as "<p>[Hi],x". A node without record text prints "(root)".
  std::string out;
  for (const CXmlNode* c = n->firstChild; c; c = c->nextSibling) {
    if (!out.empty()) out += ',';
    out += c->GetText() ? c->GetText() : "(root)";
    if (c->firstChild) out += "[" + Dump(c) + "]";
  }
  return out;
}

// Every child points back at its parent and the sibling links agree.
void ExpectLinked(const CXmlNode* n) {
  // Walks each list forward keeping the previous node, so after the loop prev is the true last
  // child, or null for an empty list, which LastChild must match.
  const CXmlNode* prev = nullptr;
  for (const CXmlNode* c = n->firstChild; c; c = c->nextSibling) {
    EXPECT_EQ(c->parent, n) << c->GetText();
    EXPECT_EQ(c->prevSibling, prev) << c->GetText();
    ExpectLinked(c);
    prev = c;
  }
  EXPECT_EQ(n->LastChild(), prev);
}

// --- Construction, record tests, shape tests --------------------------------------------

TEST(NodeBasics, ConstructorsAndForwardingTests) {
  // A default node has no record and is its own root, so every record test answers false and
  // GetName is null.
  CXmlNode root;
  EXPECT_EQ(root.root, &root);
  EXPECT_EQ(root.record, nullptr);
  EXPECT_FALSE(root.IsTag());
  EXPECT_FALSE(root.IsComment());
  EXPECT_FALSE(root.IsStartTag());
  EXPECT_FALSE(root.IsContentless());
  EXPECT_FALSE(root.IsStyleTag());
  EXPECT_FALSE(root.IsEmptyElement());
  EXPECT_EQ(root.GetName(), nullptr);

  // Built from text, the node gets a record whose name is cut from the tag; <br/> counts as start
  // tag, contentless and empty element at once.
  CXmlNode br("<br/>");
  EXPECT_STREQ(br.GetName(), "br");
  EXPECT_TRUE(br.IsStartTag());
  EXPECT_TRUE(br.IsContentless());
  EXPECT_TRUE(br.IsEmptyElement());
  EXPECT_EQ(br.root, &br);

  CTokenRecord* rec = markup_test::Record("<b>");
  CXmlNode b(rec);
  EXPECT_EQ(b.record, rec);
  EXPECT_TRUE(b.IsStyleTag());
}

TEST(NodeShape, ClosingTests) {
  // The order of siblings matters here, because IsClosed and IsEndTagOf look at the next sibling.
  // The </P> in capitals still closes <p>, so the names are matched without regard to case.
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  Add(p, "Hi");
  CXmlNode* pEnd = Add(&root, "</P>");
  CXmlNode* b = Add(&root, "<b>");
  CXmlNode* iEnd = Add(&root, "</i>");
  CXmlNode* text = Add(&root, "x");
  CXmlNode* br = Add(&root, "<br/>");
  CXmlNode* brEnd = Add(&root, "</br>");

  EXPECT_TRUE(p->IsClosedBy(pEnd));
  EXPECT_FALSE(p->IsClosedBy(nullptr));
  EXPECT_FALSE(p->IsClosedBy(b));
  EXPECT_FALSE(pEnd->IsClosedBy(pEnd));
  EXPECT_TRUE(p->IsClosed());
  EXPECT_FALSE(b->IsClosed());  // its next sibling ends another element
  EXPECT_TRUE(text->IsClosed());
  EXPECT_TRUE(br->IsClosed());
  EXPECT_TRUE(root.IsClosed());

  EXPECT_TRUE(pEnd->IsEndTagOf(p));
  EXPECT_FALSE(pEnd->IsEndTagOf(nullptr));
  EXPECT_FALSE(iEnd->IsEndTagOf(b));   // names differ
  EXPECT_FALSE(brEnd->IsEndTagOf(p));  // p is closed by another node
  EXPECT_TRUE(brEnd->IsEndTagOf(br));  // a closed start tag accepts its next sibling
  EXPECT_FALSE(b->IsEndTagOf(p));      // not contentless

  EXPECT_FALSE(pEnd->IsStrayEndTag());
  EXPECT_TRUE(iEnd->IsStrayEndTag());
  EXPECT_FALSE(brEnd->IsStrayEndTag());
  EXPECT_FALSE(b->IsStrayEndTag());
  EXPECT_FALSE(text->IsStrayEndTag());

  // An open start tag accepts an end tag of its name that is not yet its sibling.
  CXmlNode loose("</b>");
  EXPECT_TRUE(loose.IsEndTagOf(b));
}

// --- Linking ------------------------------------------------------------------------------

TEST(NodeLinking, UnlinkFromEachPosition) {
  // Each case unlinks the first, middle or last of three children and gives the list that must
  // remain.
  struct Case {
    int index;
    const char* after;
  } cases[] = {{0, "b,c"}, {1, "a,c"}, {2, "a,b"}};
  for (const Case& c : cases) {
    CXmlNode root;
    CXmlNode* n[3] = {Add(&root, "a"), Add(&root, "b"), Add(&root, "c")};
    n[c.index]->Unlink();
    EXPECT_EQ(Dump(&root), c.after);
    EXPECT_EQ(n[c.index]->parent, &root);  // the parent field stays
    EXPECT_EQ(n[c.index]->prevSibling, nullptr);
    EXPECT_EQ(n[c.index]->nextSibling, nullptr);
    ExpectLinked(&root);
    // Appending after the unlinked node starts a list of its own, which
    // must not be taken for the end of the parent's.
    CXmlNode* y = new CXmlNode("y");
    n[c.index]->AppendSibling(y);
    EXPECT_EQ(n[c.index]->nextSibling, y);
    EXPECT_EQ(Dump(&root), c.after);
    Add(&root, "z");
    EXPECT_EQ(Dump(&root), std::string(c.after) + ",z");
    EXPECT_STREQ(root.LastChild()->GetText(), "z");
    // Both nodes are out of the tree, so the test frees them itself, clearing their parent fields
    // first as it does for every free node in RunRandomEdits.
    y->parent = nullptr;
    delete y;
    n[c.index]->parent = nullptr;
    delete n[c.index];
  }
  // Unlinking a node that was never in a list must leave its parent null.
  CXmlNode root, fresh("<p>");
  root.Unlink();
  fresh.Unlink();
  EXPECT_EQ(root.parent, nullptr);
  EXPECT_EQ(fresh.parent, nullptr);
  // Unlinking an only child must empty both ends of the list, and the same node can then be
  // appended again.
  CXmlNode only;
  CXmlNode* x = Add(&only, "x");
  x->Unlink();
  EXPECT_EQ(only.firstChild, nullptr);
  EXPECT_EQ(only.LastChild(), nullptr);
  only.AppendChild(x);
  EXPECT_EQ(Dump(&only), "x");
}

TEST(NodeLinking, PrependAppendAndInsert) {
  // PrependChild sets both parent and root of the new first child; the later calls are checked
  // only through the Dump string.
  CXmlNode root;
  CXmlNode* b = new CXmlNode("b");
  root.PrependChild(b);
  EXPECT_EQ(b->parent, &root);
  EXPECT_EQ(b->root, &root);
  root.PrependChild(new CXmlNode("a"));
  Add(&root, "d");
  b->InsertAfter(new CXmlNode("c"));
  EXPECT_EQ(Dump(&root), "a,b,c,d");
  root.firstChild->InsertBefore(new CXmlNode("0"));  // no previous sibling: becomes first child
  b->InsertBefore(new CXmlNode("a2"));
  EXPECT_EQ(Dump(&root), "0,a,a2,b,c,d");
  root.LastChild()->InsertAfter(new CXmlNode("e"));
  Add(&root, "f");
  EXPECT_EQ(Dump(&root), "0,a,a2,b,c,d,e,f");
  b->AppendSibling(new CXmlNode("g"));
  EXPECT_EQ(Dump(&root), "0,a,a2,b,c,d,e,f,g");
  ExpectLinked(&root);
}

// Inserting b after a while b is already a's next sibling must neither drop nor repeat b;
// inserting a node after itself changes nothing.
TEST(NodeLinking, InsertAfterOfTheNextSiblingKeepsOrder) {
  CXmlNode root;
  CXmlNode* a = Add(&root, "a");
  CXmlNode* b = Add(&root, "b");
  Add(&root, "c");
  a->InsertAfter(b);
  EXPECT_EQ(Dump(&root), "a,b,c");
  a->InsertAfter(a);  // not allowed; left unchanged
  EXPECT_EQ(Dump(&root), "a,b,c");
  ExpectLinked(&root);
}

TEST(NodeLinking, AppendChildMovesNodeFromAnotherList) {
  // The calls below move nodes between p's and q's lists and rotate q's list, each time checked by
  // Dump.
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  CXmlNode* q = Add(&root, "<q>");
  CXmlNode* x = Add(p, "x");
  Add(p, "y");
  q->AppendChild(x);  // childless target: x is unlinked first
  EXPECT_EQ(Dump(&root), "<p>[y],<q>[x]");
  q->AppendChild(p->firstChild);  // target with children
  EXPECT_EQ(Dump(&root), "<p>,<q>[x,y]");
  q->AppendChild(q->firstChild);  // the first child moves to the end
  EXPECT_EQ(Dump(&root), "<p>,<q>[y,x]");
  q->AppendChild(q->firstChild);
  EXPECT_EQ(Dump(&root), "<p>,<q>[x,y]");
  // Once p has lost both children its LastChild must be null, and the next append must still land
  // in p.
  EXPECT_EQ(p->LastChild(), nullptr);
  Add(p, "z");
  EXPECT_EQ(Dump(&root), "<p>[z],<q>[x,y]");
  ExpectLinked(&root);
}

TEST(NodeLinking, InsertionSetsRootOfTheInsertedNodeOnly) {
  // Only the node that is inserted gets the new root; inner keeps wrapper as its root after
  // wrapper moves under p.
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  CXmlNode* wrapper = new CXmlNode("<b>");
  CXmlNode* inner = new CXmlNode("x");
  wrapper->AppendChild(inner);
  EXPECT_EQ(inner->root, wrapper);
  p->AppendChild(wrapper);
  EXPECT_EQ(wrapper->root, &root);
  EXPECT_EQ(inner->root, wrapper);
  CXmlNode* after = new CXmlNode("y");
  wrapper->InsertAfter(after);
  EXPECT_EQ(after->root, &root);
}

TEST(NodeLinking, MoveChildrenAfterLiftsContentOut) {
  // Moving b's children after b itself lifts them, in order and with their own subtrees, into b's
  // list between b and </b>, leaving b empty.
  CXmlNode root;
  CXmlNode* b = Add(&root, "<b>");
  Add(b, "x");
  Add(Add(b, "<i>"), "i-content");
  Add(b, "y");
  Add(&root, "</b>");
  b->MoveChildrenAfter(b);
  EXPECT_EQ(Dump(&root), "<b>,x,<i>[i-content],y,</b>");
  EXPECT_EQ(b->firstChild, nullptr);
  ExpectLinked(&root);
  // The append must land after </b>, which shows the moved children did not become the list's end.
  Add(&root, "end");
  EXPECT_EQ(Dump(&root), "<b>,x,<i>[i-content],y,</b>,end");

  b->MoveChildrenAfter(b);  // childless: nothing happens
  EXPECT_EQ(Dump(&root), "<b>,x,<i>[i-content],y,</b>,end");

  // No target: the children stay where they are.
  CXmlNode* i0 = b->nextSibling->nextSibling;
  i0->MoveChildrenAfter(nullptr);
  EXPECT_EQ(Dump(&root), "<b>,x,<i>[i-content],y,</b>,end");
  ExpectLinked(&root);

  // Into another element's list, after a given target.
  CXmlNode other;
  CXmlNode* t = Add(&other, "t");
  Add(&other, "u");
  CXmlNode* i = b->nextSibling->nextSibling;
  // The children can also move into a list in another tree, placed right after t and before u.
  i->MoveChildrenAfter(t);
  EXPECT_EQ(Dump(&other), "t,i-content,u");
  ExpectLinked(&other);
  ExpectLinked(&root);
}

TEST(NodeLinking, MoveChildrenAfterOfTheLastChildKeepsAppendsAtTheEnd) {
  // Here p is the last child, so the moved children become the new end of the list, and the
  // following append must come after b.
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  Add(p, "a");
  Add(p, "b");
  p->MoveChildrenAfter(p);
  Add(&root, "c");
  EXPECT_EQ(Dump(&root), "<p>,a,b,c");
  ExpectLinked(&root);
}

// --- Destruction --------------------------------------------------------------------------------

TEST(NodeDestruction, DeletingStartTagKeepsItsEndTag) {
  // Deleting <p> takes its whole subtree with it, yet the separate </p> sibling stays in the list.
  CXmlNode root;
  Add(&root, "a");
  CXmlNode* p = Add(&root, "<p>");
  Add(Add(p, "<b>"), "deep");
  Add(p, "text");
  Add(&root, "</p>");
  delete p;
  EXPECT_EQ(Dump(&root), "a,</p>");
  ExpectLinked(&root);
  delete root.firstChild;
  EXPECT_EQ(Dump(&root), "</p>");
  // Deleting the only remaining child empties the list, and appending afterwards still works.
  delete root.LastChild();
  EXPECT_EQ(root.firstChild, nullptr);
  Add(&root, "again");
  EXPECT_EQ(Dump(&root), "again");
}

TEST(NodeDestruction, DeletingTheLastChildKeepsAppendsRight) {
  // Deleting the last child, and later the one before the new last, must keep appends at the true
  // end.
  CXmlNode root;
  for (const char* t : {"a", "b", "c"}) Add(&root, t);
  delete root.LastChild();
  Add(&root, "d");
  delete root.LastChild()->prevSibling;  // b
  Add(&root, "e");
  EXPECT_EQ(Dump(&root), "a,d,e");
  ExpectLinked(&root);
}

TEST(NodeDestruction, FreesWorkingVariables) {
  // The root is on the heap so its deletion, with a title set and a child attached, runs under the
  // sanitizers.
  CXmlNode* root = new CXmlNode;
  CWorkingVariables* v = root->GetVariables();
  v->SetTitle("Title");
  Add(root, "x");
  delete root;  // checked by the leak and address sanitizers
  SUCCEED();
}

// --- Navigation -------------------------------------------------------------------------------

TEST(NodeNavigation, NextAndPreviousNode) {
  // The tree is a(a1, a2(a21), a3), b, c(c1(c11)), which gives NextNode and PreviousNode each kind
  // of step to take.
  CXmlNode root;
  CXmlNode* a = Add(&root, "<a>");
  CXmlNode* a1 = Add(a, "a1");
  CXmlNode* a2 = Add(a, "<a2>");
  CXmlNode* a21 = Add(a2, "a21");
  CXmlNode* a3 = Add(a, "a3");
  CXmlNode* b = Add(&root, "<b>");
  CXmlNode* c = Add(&root, "<c>");
  CXmlNode* c1 = Add(c, "<c1>");
  CXmlNode* c11 = Add(c1, "c11");

  EXPECT_EQ(a->NextNode(), a1);
  EXPECT_EQ(a1->NextNode(), a2);
  EXPECT_EQ(a2->NextNode(), a21);
  EXPECT_EQ(a21->NextNode(), a3);  // the parent's next sibling
  EXPECT_EQ(a3->NextNode(), b);
  EXPECT_EQ(b->NextNode(), c);
  EXPECT_EQ(c11->NextNode(), nullptr);  // one level only: c1 has no next sibling
  EXPECT_EQ(root.NextNode(), a);

  EXPECT_EQ(a->PreviousNode(), &root);
  EXPECT_EQ(a1->PreviousNode(), a);
  EXPECT_EQ(a2->PreviousNode(), a1);
  EXPECT_EQ(a3->PreviousNode(), a21);
  EXPECT_EQ(b->PreviousNode(), a3);  // the previous sibling's last child, not deeper
  EXPECT_EQ(c->PreviousNode(), b);
  EXPECT_EQ(c11->PreviousNode(), c1);
  EXPECT_EQ(root.PreviousNode(), nullptr);
}

TEST(NodeNavigation, NonBlankChildren) {
  // Spaces, tabs and CRLF count as blank, but the lone \xA0 byte does not, so it is the last
  // non-blank child.
  CXmlNode root;
  EXPECT_EQ(root.FirstNonBlankChild(), nullptr);
  EXPECT_EQ(root.LastNonBlankChild(), nullptr);
  Add(&root, " ");
  CXmlNode* first = Add(&root, "<p>");
  Add(&root, "\r\n");
  CXmlNode* last = Add(&root, "\xA0");
  Add(&root, " \t");
  EXPECT_EQ(root.FirstNonBlankChild(), first);
  EXPECT_EQ(root.LastNonBlankChild(), last);
  CXmlNode blank;
  Add(&blank, "  ");
  EXPECT_EQ(blank.FirstNonBlankChild(), nullptr);
  EXPECT_EQ(blank.LastNonBlankChild(), nullptr);
}

// --- Working variables -------------------------------------------------------------------------

TEST(WorkingVariables, CreatedOnFirstNeedWithDefaultDevice) {
  // The variables are made on the first GetVariables call, and a second call returns the same
  // object.
  CXmlNode root;
  EXPECT_EQ(root.variables, nullptr);
  CWorkingVariables* v = root.GetVariables();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(root.GetVariables(), v);
  ASSERT_NE(v->registry, nullptr);
  ASSERT_NE(v->regions, nullptr);
  // The default device is the one the registry gives for a null user agent.
  EXPECT_EQ(v->device, v->registry->FindDeviceByUserAgent(nullptr));
  EXPECT_NE(v->device, nullptr);
  EXPECT_EQ(v->cardCount, 0);
  EXPECT_EQ(v->title, nullptr);
}

TEST(WorkingVariables, ResetKeepsRegionsDeviceAndRegistry) {
  // Reset clears the counters and the title but keeps the regions object, the device and the
  // registry.
  CWorkingVariables v;
  ASSERT_NE(v.regions, nullptr);
  CRegionControl* regions = v.regions;
  CDevice device;
  v.device = &device;
  v.registry = PinDeviceRegistry();
  v.cardCount = 3;
  v.formCount = 2;
  v.tableDepth = 1;
  v.SetTitle("Menu");
  EXPECT_STREQ(v.title, "Menu");
  // Passing the current title pointer back in must leave the text intact.
  v.SetTitle(v.title);  // from itself
  EXPECT_STREQ(v.title, "Menu");
  v.Reset();
  EXPECT_EQ(v.cardCount, 0);
  EXPECT_EQ(v.formCount, 0);
  EXPECT_EQ(v.tableDepth, 0);
  EXPECT_EQ(v.title, nullptr);
  EXPECT_EQ(v.regions, regions);
  EXPECT_EQ(v.device, &device);
  EXPECT_NE(v.registry, nullptr);
}

// --- Random sequences against a model ------------------------------------------------------------
//
// Every linking operation, applied at random within its preconditions, must
// give the child lists of a plain model; appends in particular must land at
// the true end whatever happened to the list before.

class Model {
 public:
  // A node with no entry under parentOf would make at() throw, so every node the test makes is
  // added through AddFree.
  std::map<CXmlNode*, CXmlNode*> parentOf;  // null: a free node (or the root)
  std::map<CXmlNode*, std::vector<CXmlNode*>> kids;

  void AddFree(CXmlNode* n) {
    parentOf[n] = nullptr;
    // Creates an empty child list, so that kids.at(n) in Collect and IndexOf finds an entry.
    kids[n];
  }
  // Climbs from b through parentOf until a null parent; it is true when a is on that chain,
  // including when a equals b.
  bool IsAncestorOrSelf(CXmlNode* a, CXmlNode* b) const {
    for (CXmlNode* x = b; x; x = parentOf.at(x))
      if (x == a) return true;
    return false;
  }
  // A free node has no parent and is left as it is; otherwise n must be in its parent's list for
  // the erase to be valid.
  void Detach(CXmlNode* n) {
    CXmlNode* p = parentOf[n];
    if (!p) return;
    auto& v = kids[p];
    v.erase(std::find(v.begin(), v.end(), n));
    parentOf[n] = nullptr;
  }
  void InsertAt(CXmlNode* p, size_t pos, CXmlNode* n) {
    // pos may equal the list size, which appends.
    kids[p].insert(kids[p].begin() + static_cast<long>(pos), n);
    parentOf[n] = p;
  }
  size_t IndexOf(CXmlNode* n) const {
    // Gives the list size if n is not found; callers only ask about linked nodes.
    const auto& v = kids.at(parentOf.at(n));
    return static_cast<size_t>(std::find(v.begin(), v.end(), n) - v.begin());
  }
  // Collects n and its subtree in preorder, the set of nodes a delete removes.
  void Collect(CXmlNode* n, std::vector<CXmlNode*>& out) const {
    out.push_back(n);
    for (CXmlNode* c : kids.at(n)) Collect(c, out);
  }
};

// Each step picks an operation and two nodes at random, runs it on the tree only if its
// preconditions hold, mirrors it in the model, then checks every live list. The same seed always
// gives the same sequence.
void RunRandomEdits(unsigned seed) {
  std::mt19937 rng(seed);
  CXmlNode* root = new CXmlNode;
  Model m;
  m.AddFree(root);
  std::vector<CXmlNode*> live{root};
  int label = 0;
  auto fresh = [&]() {
    CXmlNode* n = new CXmlNode(("n" + std::to_string(label++)).c_str());
    m.AddFree(n);
    live.push_back(n);
    return n;
  };
  // The tree starts with 30 children under the root, so the first picks mostly hit linked nodes.
  for (int i = 0; i < 30; ++i) {
    CXmlNode* n = fresh();
    root->AppendChild(n);
    m.InsertAt(root, m.kids[root].size(), n);
  }
  auto pick = [&]() { return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)]; };
  auto linked = [&](CXmlNode* n) { return m.parentOf[n] != nullptr; };

  // Operations 8 and 9 fall to the default case, so navigation is checked on about a fifth of the
  // steps.
  for (int step = 0; step < 4000; ++step) {
    int op = std::uniform_int_distribution<int>(0, 9)(rng);
    CXmlNode* a = pick();
    CXmlNode* b = pick();
    switch (op) {
      case 0:  // AppendChild
        // Moving the root, or moving b under a when b is a itself or one of a's ancestors, would
        // make a cycle, so these picks are skipped.
        if (b == root || m.IsAncestorOrSelf(b, a)) break;
        m.Detach(b);
        a->AppendChild(b);
        m.InsertAt(a, m.kids[a].size(), b);
        break;
      case 1:  // InsertAfter
        // A free node has no list to insert into, so a must be linked.
        if (!linked(a) || b == root || m.IsAncestorOrSelf(b, a)) break;
        m.Detach(b);
        a->InsertAfter(b);
        m.InsertAt(m.parentOf[a], m.IndexOf(a) + 1, b);
        break;
      case 2:  // AppendSibling
        if (!linked(a) || b == root || m.IsAncestorOrSelf(b, a)) break;
        m.Detach(b);
        a->AppendSibling(b);
        // AppendSibling puts b at the end of a's parent's list, not right after a.
        m.InsertAt(m.parentOf[a], m.kids[m.parentOf[a]].size(), b);
        break;
      case 3: {  // PrependChild of a free node
        CXmlNode* n = fresh();
        a->PrependChild(n);
        m.InsertAt(a, 0, n);
        break;
      }
      case 4:  // Unlink: the node keeps its old parent in its field
        if (!linked(a)) break;
        a->Unlink();
        m.Detach(a);
        break;
      case 5: {  // MoveChildrenAfter
        // b must be linked, and a may not be a proper ancestor of b, since its children would then
        // move under themselves; a equal to b is the lift-out case. Each moved child goes after
        // the one before, so children c1, c2 moved after b give b, c1, c2.
        if (!linked(b)) break;
        if (m.IsAncestorOrSelf(a, b) && a != b) break;
        std::vector<CXmlNode*> moved = m.kids[a];
        a->MoveChildrenAfter(b);
        CXmlNode* target = b;
        for (CXmlNode* c : moved) {
          m.Detach(c);
          m.InsertAt(m.parentOf[target], m.IndexOf(target) + 1, c);
          target = c;
        }
        break;
      }
      case 6: {  // delete a subtree
        // The whole subtree of a leaves the tree, the model and the live list together.
        if (a == root) break;
        std::vector<CXmlNode*> gone;
        m.Collect(a, gone);
        std::set<CXmlNode*> goneSet(gone.begin(), gone.end());
        // Unlinked nodes still name their old parent; a careful caller
        // forgets a parent that goes away.
        for (CXmlNode* n : live)
          if (!goneSet.count(n) && !m.parentOf[n] && goneSet.count(n->parent)) n->parent = nullptr;
        m.Detach(a);
        delete a;
        for (CXmlNode* g : gone) {
          m.parentOf.erase(g);
          m.kids.erase(g);
          live.erase(std::find(live.begin(), live.end(), g));
        }
        break;
      }
      case 7:  // InsertBefore with a free node
      {
        if (!linked(a)) break;
        CXmlNode* n = fresh();
        a->InsertBefore(n);
        // The fresh node takes a's index, which pushes a one place along.
        m.InsertAt(m.parentOf[a], m.IndexOf(a), n);
        break;
      }
      default: {  // navigation
        if (!linked(a)) break;
        CXmlNode* p = m.parentOf[a];
        size_t idx = m.IndexOf(a);
        // PreviousNode is the parent for a first child, else the previous sibling's last child, or
        // that sibling itself if it has none; it never goes deeper.
        CXmlNode* expectedPrev = p;
        if (idx > 0) {
          CXmlNode* s = m.kids[p][idx - 1];
          expectedPrev = m.kids[s].empty() ? s : m.kids[s].back();
        }
        ASSERT_EQ(a->PreviousNode(), expectedPrev);
        // NextNode is the first child, else the next sibling, else the parent's next sibling, else
        // null; it climbs one level only.
        CXmlNode* expectedNext;
        if (!m.kids[a].empty())
          expectedNext = m.kids[a].front();
        else if (idx + 1 < m.kids[p].size())
          expectedNext = m.kids[p][idx + 1];
        else if (m.parentOf[p]) {
          size_t pi = m.IndexOf(p);
          auto& pk = m.kids[m.parentOf[p]];
          expectedNext = pi + 1 < pk.size() ? pk[pi + 1] : nullptr;
        } else
          expectedNext = nullptr;
        ASSERT_EQ(a->NextNode(), expectedNext);
        break;
      }
    }
    // Compare every list with the model.
    for (CXmlNode* n : live) {
      // Each child must match the model's list in order, with parent and previous-sibling links
      // that agree.
      const auto& expect = m.kids[n];
      size_t k = 0;
      CXmlNode* prev = nullptr;
      for (CXmlNode* c = n->firstChild; c; c = c->nextSibling, ++k) {
        ASSERT_LT(k, expect.size()) << "step " << step << " op " << op;
        ASSERT_EQ(c, expect[k]) << "step " << step << " op " << op;
        ASSERT_EQ(c->parent, n);
        ASSERT_EQ(c->prevSibling, prev);
        prev = c;
      }
      ASSERT_EQ(k, expect.size()) << "step " << step << " op " << op;
      // LastChild must give the model's last entry, or null for an empty list.
      ASSERT_EQ(n->LastChild(), expect.empty() ? nullptr : expect.back());
    }
  }
  // Free nodes are owned by nobody but the test.
  for (CXmlNode* n : live)
    if (!m.parentOf[n]) n->parent = nullptr;
  // The loop runs over a copy of live, and the parentOf.count test skips nodes already freed
  // inside an earlier free subtree.
  for (CXmlNode* n : std::vector<CXmlNode*>(live)) {
    if (m.parentOf.count(n) && !m.parentOf[n] && n != root) {
      std::vector<CXmlNode*> gone;
      m.Collect(n, gone);
      delete n;
      for (CXmlNode* g : gone) m.parentOf.erase(g);
    }
  }
  // Deleting the root frees every node still linked under it.
  delete root;
}

TEST(NodeLinking, RandomEditsMatchModel) {
  // A failed ASSERT in RunRandomEdits returns only from that function, so HasFatalFailure stops
  // the test after the first failing seed.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    RunRandomEdits(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
