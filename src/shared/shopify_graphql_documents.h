#pragma once
// Every GraphQL document the program sends to the Shopify Admin API, in one place, so that a
// contract check can validate each of them against Shopify's published schema. Code that talks
// GraphQL to Shopify uses these constants; a new document is added here and to the list below.
#include <array>
#include <string_view>

namespace tovrane::shared::shopify_gql {

// ---- drop: title cache, duplicate checks, tags, taxonomy ----
inline constexpr std::string_view kProductTitlesPage =
    "query($cursor: String) { products(first: 250, after: $cursor) { pageInfo { hasNextPage endCursor } "
    "edges { node { title } } } }";
inline constexpr std::string_view kProductsByTitle =
    "query($q: String!, $cursor: String) { products(first: 250, after: $cursor, query: $q) { "
    "pageInfo { hasNextPage endCursor } edges { node { id title tags } } } }";
inline constexpr std::string_view kTagsAdd =
    "mutation($id: ID!, $tags: [String!]!) { tagsAdd(id: $id, tags: $tags) { userErrors { field message } } }";
// Taxonomy is set through ProductUpdateInput (productUpdate(input:) left the Admin API in 2025-01).
inline constexpr std::string_view kProductSetCategory =
    "mutation($product: ProductUpdateInput!) { productUpdate(product: $product) { product { id } "
    "userErrors { field message } } }";

// ---- products page: the SEO fields of a page of products, in one request ----
inline constexpr std::string_view kProductsSeoFields =
    "query($ids: [ID!]!) { nodes(ids: $ids) { ... on Product { id "
    "seoTitle: metafield(namespace: \"global\", key: \"title_tag\") { value } "
    "seoDescription: metafield(namespace: \"global\", key: \"description_tag\") { value } } } }";

// ---- pending sync: taxonomy category look-up ----
inline constexpr std::string_view kTaxonomySearch =
    "query($kw: String!) { taxonomy { categories(first: 50, search: $kw) { edges { node { id fullName } } } } }";
inline constexpr std::string_view kTaxonomyPage =
    "query($cursor: String) { taxonomy { categories(first: 250, after: $cursor) { pageInfo { hasNextPage "
    "endCursor } edges { node { id fullName } } } } }";

// ---- navigation ----
inline constexpr std::string_view kMenuByHandle =
    "query($q: String!) { menus(first: 1, query: $q) { edges { node { id title handle items { id title url "
    "resourceId type items { id title url resourceId type } } } } } }";
inline constexpr std::string_view kMenuUpdate =
    "mutation($id: ID!, $title: String!, $handle: String!, $items: [MenuItemUpdateInput!]!) { menuUpdate(id: $id, "
    "title: $title, handle: $handle, items: $items) { menu { id title handle } userErrors { field message } } }";

// ---- storage (Shopify Files) ----
inline constexpr std::string_view kStagedUploadsCreate =
    "mutation($input: [StagedUploadInput!]!) { stagedUploadsCreate(input: $input) { stagedTargets { url "
    "resourceUrl parameters { name value } } userErrors { field message } } }";
inline constexpr std::string_view kFileCreate =
    "mutation($files: [FileCreateInput!]!) { fileCreate(files: $files) { files { ... on MediaImage { id "
    "fileStatus image { url } } ... on GenericFile { id fileStatus url } } userErrors { field message } } }";
// A created file until Shopify has processed it (fileStatus READY) and its permanent address.
inline constexpr std::string_view kFileStatus =
    "query($id: ID!) { node(id: $id) { ... on MediaImage { id fileStatus image { url } fileErrors { code message } "
    "} ... on GenericFile { id fileStatus url fileErrors { code message } } } }";

struct NamedDocument {
  std::string_view name;
  std::string_view text;
};

inline constexpr std::array kAllDocuments = {
    NamedDocument{"product_titles_page", kProductTitlesPage},
    NamedDocument{"products_by_title", kProductsByTitle},
    NamedDocument{"tags_add", kTagsAdd},
    NamedDocument{"product_set_category", kProductSetCategory},
    NamedDocument{"products_seo_fields", kProductsSeoFields},
    NamedDocument{"taxonomy_search", kTaxonomySearch},
    NamedDocument{"taxonomy_page", kTaxonomyPage},
    NamedDocument{"menu_by_handle", kMenuByHandle},
    NamedDocument{"menu_update", kMenuUpdate},
    NamedDocument{"staged_uploads_create", kStagedUploadsCreate},
    NamedDocument{"file_create", kFileCreate},
    NamedDocument{"file_status", kFileStatus},
};

}  // namespace tovrane::shared::shopify_gql
